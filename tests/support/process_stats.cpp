/*
 * Reads a process's memory use and open TCP connections from /proc. For connections, the kernel's
 * socket tables give the inode and state of each socket on a port, and the process's fd links tell
 * which of those inodes it holds; the count is where the two meet.
 */
#include "support/process_stats.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace wrenspeak::testkit {

std::optional<std::int64_t> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoll skips the padding and stops before the unit, so "VmRSS: 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

namespace {

constexpr const char* listening = "0A";

// Socket inode -> state, for the sockets bound to local port `port`.
void sockets_on_port(const char* table, std::uint16_t port,
                     std::unordered_map<std::string, std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is in hex: "0100007F:1F90" yields 1F90, which is 8080.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    out[inode] = state;
  }
}

}  // namespace

std::optional<std::size_t> open_connections(pid_t pid, std::uint16_t port) {
  std::unordered_map<std::string, std::string> sockets;
  sockets_on_port("/proc/net/tcp", port, sockets);
  // Both tables fill one map, since a socket opened as IPv6 is listed only here even when its peer
  // uses IPv4.
  sockets_on_port("/proc/net/tcp6", port, sockets);
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (const auto& fd : fds) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A descriptor closed since the listing fails to resolve and is skipped, as are files and
    // pipes.
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14, so 14
    // - 9 = 5 remain, "12345".
    const auto inode = target.substr(8, target.size() - 9);
    if (auto it = sockets.find(inode); it != sockets.end() && it->second != listening) ++count;
  }
  return count;
}

}  // namespace wrenspeak::testkit

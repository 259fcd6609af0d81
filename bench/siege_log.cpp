// The server's log as the siege reads it, and the sockets the server still
// holds.

#include "siege_log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wrenspeak::bench::siege_detail {

using namespace std::chrono_literals;

namespace {

// The reasons of wrenspeak_connections_closed_total, by the words of their
// log lines ("Connection <id> closed: <words> ...").
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> end_reasons{{
    {"no upgrade request within", "handshake_timeout"},
    {"not authenticated within", "auth_timeout"},
    {"nothing received for", "idle_timeout"},
    {"the close handshake was not finished", "close_timeout"},
    {"its outbound queue would pass", "queue_full"},
    {"over the request rate", "rate_limit"},
    {"replaced by a newer connection", "replaced"},
}};

}  // namespace

std::string reason_of(std::string_view why) {
  for (const auto& [words, reason] : end_reasons)
    if (why.starts_with(words)) return std::string(reason);
  return "other";
}

std::string normalised(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t j = i;
    while (j < message.size() && std::isalnum(static_cast<unsigned char>(message[j]))) ++j;
    if (j == i) {
      out += message[i++];
      continue;
    }
    const auto word = message.substr(i, j - i);
    const bool digits = std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    const bool hex = std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Connection ids, and durations in milliseconds (slow statements), vary
    // from line to line; limits and counts in the lines are kept.
    if (hex && word.size() == 8)
      out += "<id>";
    else if (digits && message.substr(j).starts_with(" ms"))
      out += "N";
    else
      out += word;
    i = j;
  }
  return out;
}

LogWatcher::LogWatcher(std::function<std::string(std::size_t)> log_from, const Registry& registry)
    : log_from_(std::move(log_from)), registry_(registry), thread_([this] { run(); }) {}

void LogWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  poll();
  resolve();
}

void LogWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, 50ms, [&] { return stopping_; })) {
    lock.unlock();
    poll();
    resolve();
    lock.lock();
  }
}

void LogWatcher::poll() {
  auto text = log_from_(offset_);
  offset_ += text.size();
  partial_ += text;
  const auto now = Clock::now();
  std::size_t start = 0;
  for (;;) {
    const auto end = partial_.find('\n', start);
    if (end == std::string::npos) break;
    line(std::string_view(partial_).substr(start, end - start), now);
    start = end + 1;
  }
  partial_.erase(0, start);
}

void LogWatcher::line(std::string_view text, Clock::time_point at) {
  ++lines;
  // "[2026-12-14T09:30:00Z INFO  wrenspeak_server::server] message"
  if (!text.starts_with('[')) return;
  const auto close = text.find("] ");
  if (close == std::string_view::npos) return;
  const auto head = text.substr(1, close - 1);
  const auto message = text.substr(close + 2);
  const bool warning = head.find(" WARN ") != std::string_view::npos || head.find(" ERROR ") != std::string_view::npos;
  if (warning) ++warnings[normalised(message)];

  auto between = [&](std::string_view from, std::string_view to) -> std::string_view {
    const auto a = message.find(from);
    if (a == std::string_view::npos) return {};
    const auto b = message.find(to, a + from.size());
    if (b == std::string_view::npos) return {};
    return message.substr(a + from.size(), b - a - from.size());
  };
  if (message.starts_with("New connection from ")) {
    const auto peer = between("New connection from ", " (id: ");
    const auto id = between(" (id: ", ")");
    if (!peer.empty() && !id.empty()) peer_of[std::string(id)] = std::string(peer);
    return;
  }
  if (message.starts_with("Connection ") && message.find(" closed: ") != std::string_view::npos) {
    const auto id = between("Connection ", " closed: ");
    const auto why = message.substr(message.find(" closed: ") + 9);
    closed.push_back({at, std::string(id), reason_of(why), normalised(message)});
    unresolved_.push_back(closed.size() - 1);
    return;
  }
  std::string_view id;
  if (message.starts_with("Connection error for ")) id = between("Connection error for ", ":");
  else if (message.starts_with("Client ")) id = between("Client ", " ");
  else if (message.starts_with("Invalid message from ")) id = between("Invalid message from ", ":");
  else if (message.starts_with("Connection task for ")) id = between("Connection task for ", " ");
  if (!id.empty()) other.push_back({at, std::string(id), "", normalised(message)});
}

void LogWatcher::resolve() {
  std::vector<std::size_t> left;
  for (const auto i : unresolved_) {
    const auto peer = peer_of.find(closed[i].id);
    const auto who = peer == peer_of.end() ? std::nullopt : registry_.find(peer->second);
    if (!who) {
      left.push_back(i);
      continue;
    }
    if (who->ended) who->ended->store(true);
  }
  unresolved_ = std::move(left);
}

std::unordered_set<std::string> peers_held_by(pid_t pid) {
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::unordered_set<std::string> peers;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!inodes.count(inode) || remote.size() != 13) continue;
    // "0100007F:1F90": the address as a little-endian word, the port as a number.
    const auto address = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    const auto port = std::stoul(remote.substr(9), nullptr, 16);
    peers.insert(std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
                 std::to_string((address >> 16) & 0xff) + "." + std::to_string(address >> 24) + ":" +
                 std::to_string(port));
  }
  return peers;
}

}  // namespace wrenspeak::bench::siege_detail

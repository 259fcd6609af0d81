// The real binary's arguments: --help and --version answer without reading
// .env or contacting anything; any other argument is refused.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "startup/setting_catalogue.hpp"
#include "support/command.hpp"

using namespace wrenspeak::testkit;

namespace {

// A listening socket that stands in for the database: a server that read
// .env and went on would connect to it.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected_to() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

struct TemporaryDirectory {
  std::filesystem::path path;
  TemporaryDirectory() {
    char pattern[] = "/tmp/wrenspeak-args-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerWithoutReadingSettingsOrConnecting) {
  Listener database;
  ASSERT_NE(database.port, 0);
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  // Complete settings with Trace logging: anything the server did after
  // reading them would show on standard error or reach the listener.
  std::ofstream(directory.path / ".env")
      << "DATABASE_URL=mysql://u:p@127.0.0.1:" << database.port << "/db\n"
      << "JWT_SECRET=s\nWRENSPEAK_LOG=trace\n";
  CommandOptions options;
  options.environment.emplace();
  options.working_directory = directory.path;

  const auto help = run_command({WRENSPEAK_SERVER_BINARY, "--help"}, options);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: wrenspeak-server [--help | --version]\n")) << help.out;
  for (const auto& setting : wrenspeak::startup::setting_catalogue())
    EXPECT_NE(help.out.find(setting.name), std::string::npos) << setting.name;

  const auto version = run_command({WRENSPEAK_SERVER_BINARY, "--version"}, options);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "wrenspeak-server " WRENSPEAK_VERSION "\n");

  EXPECT_FALSE(database.connected_to());
}

TEST(CommandLine, AnyOtherArgumentIsOneLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help", "--version"}, {"--version", "x"}, {"serve"}, {"--port\n9001"}, {""}};
  CommandOptions options;
  options.environment.emplace();
  for (const auto& arguments : cases) {
    std::vector<std::string> args = {WRENSPEAK_SERVER_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto result = run_command(args, options);
    EXPECT_EQ(result.status, 2) << arguments.back();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("wrenspeak-server: unexpected argument '")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// The Debian package, built from this build by scripts/package.sh, on this
// machine: lintian, installation, the installed server against the test
// database, systemd-analyze, an upgrade that keeps the operator's settings,
// and a purge that leaves nothing behind. It runs as root and puts the
// machine back as it found it, whatever fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak::testkit;
namespace fs = std::filesystem;

namespace {

const std::string env_file = "/etc/wrenspeak/wrenspeak.env";
const std::string unit_file = "/lib/systemd/system/wrenspeak.service";

std::string describe(const CommandResult& result) {
  return "status " + std::to_string(result.status) + "\n" + result.out + result.err;
}

// dpkg refuses to wait for its lock, which apt on this machine (another
// checkout's setup) may hold for a while.
CommandResult dpkg(std::vector<std::string> args) {
  args.insert(args.begin(), "dpkg");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    auto result = run_command(args);
    const bool locked = result.status == 2 && result.err.find(" lock") != std::string::npos;
    if (!locked || std::chrono::steady_clock::now() > deadline) return result;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool package_known() {
  const auto status = run_command({"dpkg-query", "-W", "-f=${db:Status-Status}", "wrenspeak"});
  return status.status == 0 && status.out != "not-installed";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// NAME=value lines, as systemd's EnvironmentFile= reads this file.
std::map<std::string, std::string> read_environment(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Everything whose name mentions the package, under the places a package,
// its scripts and deb-systemd-helper write to.
std::vector<std::string> traces() {
  std::vector<std::string> found;
  if (fs::exists("/usr/share/wrenspeak")) found.push_back("/usr/share/wrenspeak");
  for (const char* root : {"/etc", "/lib/systemd", "/var/lib/systemd", "/var/lib/dpkg/info",
                           "/usr/bin", "/usr/share/doc", "/usr/share/man"}) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().string().find("wrenspeak") != std::string::npos)
        found.push_back(it->path().string());
    }
  }
  return found;
}

// Holds the machine-wide lock (another checkout's run installs the same
// package) and, when it goes, removes whatever of the package is left.
class MachineGuard {
 public:
  MachineGuard() {
    lock_ = ::open("/tmp/wrenspeak-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  ~MachineGuard() {
    if (armed_) {
      if (package_known()) dpkg({"--purge", "wrenspeak"});
      // What a failed purge may leave.
      if (::getpwnam("wrenspeak")) run_command({"userdel", "wrenspeak"});
      if (::getgrnam("wrenspeak")) run_command({"groupdel", "wrenspeak"});
      std::error_code ignored;
      for (const auto& path : traces()) fs::remove_all(path, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  void arm() { armed_ = true; }

 private:
  int lock_ = -1;
  bool armed_ = false;
};

struct TemporaryDirectory {
  fs::path path;
  TemporaryDirectory() {
    char pattern[] = "/tmp/wrenspeak-package-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
    // The service user runs a server in it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The server under test is the installed one, for as long as this lives.
class InstalledServerBinary {
 public:
  InstalledServerBinary() {
    if (const char* old = std::getenv("WRENSPEAK_SERVER_BINARY")) saved_ = old;
    ::setenv("WRENSPEAK_SERVER_BINARY", "/usr/bin/wrenspeak-server", 1);
  }
  ~InstalledServerBinary() {
    if (saved_.empty())
      ::unsetenv("WRENSPEAK_SERVER_BINARY");
    else
      ::setenv("WRENSPEAK_SERVER_BINARY", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
};

// Builds wrenspeak_<version>_<arch>.deb from this build into `directory`.
std::string build_package(const fs::path& directory, const std::string& version) {
  // build/NAME/wrenspeak-server: the package is made from build NAME as it is.
  const auto build_name = fs::path(WRENSPEAK_SERVER_BINARY).parent_path().filename().string();
  std::vector<std::string> args = {"bash", std::string(WRENSPEAK_SOURCE_DIR) + "/scripts/package.sh",
                                   "--build", build_name};
  if (version != WRENSPEAK_VERSION) args.insert(args.end(), {"--version", version});
  args.push_back(directory.string());
  const auto result = run_command(args);
  EXPECT_EQ(result.status, 0) << describe(result);
  std::string path = result.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  path = path.substr(path.rfind('\n') + 1);
  EXPECT_TRUE(fs::exists(path)) << path;
  return path;
}

}  // namespace

TEST(Package, InstallsRunsUpgradesAndPurgesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  WRENSPEAK_REQUIRE_DATABASE(db);
  MachineGuard guard;
  // Someone's own installation, or what a killed run left: not this test's
  // to remove.
  ASSERT_FALSE(package_known()) << "package wrenspeak is installed; dpkg --purge wrenspeak first";
  ASSERT_FALSE(::getpwnam("wrenspeak") || ::getgrnam("wrenspeak"))
      << "user or group wrenspeak exists; userdel wrenspeak; groupdel wrenspeak first";
  const auto before = traces();
  ASSERT_TRUE(before.empty()) << "files of wrenspeak exist already, " << before.front();
  guard.arm();

  TemporaryDirectory work;
  const std::string version = WRENSPEAK_VERSION;
  const std::string previous_version = version + "~previous";
  const auto previous = build_package(work.path, previous_version);
  const auto current = build_package(work.path, version);
  ASSERT_FALSE(HasFailure());

  const auto lint = run_command({"lintian", current});
  EXPECT_EQ(lint.status, 0) << describe(lint);
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;

  // Installation: the user, the protected environment file with a secret,
  // and no start without a database.
  const auto install = dpkg({"-i", previous});
  ASSERT_EQ(install.status, 0) << describe(install);
  EXPECT_NE(install.out.find("not started: DATABASE_URL is not set"), std::string::npos)
      << install.out;
  const passwd* user = ::getpwnam("wrenspeak");
  const group* service_group = ::getgrnam("wrenspeak");
  ASSERT_TRUE(user && service_group);
  EXPECT_LT(user->pw_uid, 1000u) << "not a system user";
  EXPECT_EQ(user->pw_gid, service_group->gr_gid);
  struct stat env_stat {};
  ASSERT_EQ(::stat(env_file.c_str(), &env_stat), 0);
  EXPECT_EQ(env_stat.st_mode & 07777, 0640u);
  EXPECT_EQ(env_stat.st_uid, 0u);
  EXPECT_EQ(env_stat.st_gid, service_group->gr_gid);
  auto settings = read_environment(read_file(env_file));
  EXPECT_TRUE(std::regex_match(settings["JWT_SECRET"], std::regex("[0-9a-f]{64}")))
      << settings["JWT_SECRET"];
  for (const char* path :
       {"/usr/bin/wrenspeak-server", "/usr/bin/wrenspeak-token", "/usr/share/wrenspeak/db/schema.sql",
        "/usr/share/wrenspeak/web/index.html", "/usr/share/man/man1/wrenspeak-server.1.gz",
        "/usr/share/man/man1/wrenspeak-token.1.gz", "/usr/share/doc/wrenspeak/prometheus-alerts.yml"})
    EXPECT_TRUE(fs::exists(path)) << path;

  // Its ExecStart, user and Documentation= (the man page) must all resolve.
  const auto verify = run_command({"systemd-analyze", "verify", unit_file});
  EXPECT_EQ(verify.status, 0) << describe(verify);
  EXPECT_EQ(verify.out + verify.err, "");

  // The operator configures it; the upgrade keeps every byte of that.
  const auto port = free_port();
  std::string configured = read_file(env_file);
  configured = std::regex_replace(configured, std::regex("(^|\n)DATABASE_URL=[^\n]*"),
                                  "$1DATABASE_URL=" + db->url());
  configured = std::regex_replace(configured, std::regex("(^|\n)WS_PORT=[^\n]*"),
                                  "$1WS_PORT=" + std::to_string(port));
  configured = std::regex_replace(configured, std::regex("(^|\n)METRICS_ADDR=[^\n]*"), "$1");
  std::ofstream(env_file) << configured;
  const auto upgrade = dpkg({"-i", current});
  ASSERT_EQ(upgrade.status, 0) << describe(upgrade);
  EXPECT_EQ(upgrade.out.find("not started"), std::string::npos) << upgrade.out;
  EXPECT_EQ(read_file(env_file), configured);
  ASSERT_EQ(::stat(env_file.c_str(), &env_stat), 0);
  EXPECT_EQ(env_stat.st_mode & 07777, 0640u);
  EXPECT_EQ(env_stat.st_gid, service_group->gr_gid);
  const auto installed = run_command({"dpkg-query", "-W", "-f=${Version}", "wrenspeak"});
  EXPECT_EQ(installed.out, version);

  // The installed server, as the service user with the service's settings,
  // and a token from the installed tool: one authenticated round trip.
  settings = read_environment(configured);
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  {
    InstalledServerBinary installed_server;
    ServerProcess server(settings, work.path.string(),
                         {"/usr/bin/setpriv", "--reuid=wrenspeak", "--regid=wrenspeak",
                          "--clear-groups"});
    ASSERT_TRUE(server.wait_for_output("Awaiting connections")) << server.output();
    const auto token = run_command({"/usr/bin/wrenspeak-token", "1", "60"},
                                   {.environment = std::map<std::string, std::string>{
                                        {"JWT_SECRET", settings["JWT_SECRET"]}},
                                    .working_directory = work.path.string()});
    ASSERT_EQ(token.status, 0) << describe(token);
    auto client = WsClient::connect(port);
    ASSERT_TRUE(client);
    client->send_text(R"({"type":"auth","token":")" + token.out.substr(0, token.out.size() - 1) +
                      R"("})");
    EXPECT_EQ(client->receive(), R"({"type":"auth_success","user_id":1,"username":"alice"})");
    client->send_text(R"({"type":"message","to":2,"encrypted_body":"Y2lwaGVy","nonce":"bm9uY2U="})");
    EXPECT_EQ(client->receive(), R"({"message_id":1,"to":2,"type":"message_sent"})");
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages WHERE sender_id = 1"), 1);
    client->close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
  }

  // Purge: nothing of it is left, the user neither.
  const auto files = run_command({"dpkg", "-L", "wrenspeak"});
  const auto purge = dpkg({"--purge", "wrenspeak"});
  ASSERT_EQ(purge.status, 0) << describe(purge);
  EXPECT_FALSE(package_known());
  EXPECT_FALSE(::getpwnam("wrenspeak"));
  EXPECT_FALSE(::getgrnam("wrenspeak"));
  std::istringstream listed(files.out);
  for (std::string path; std::getline(listed, path);) {
    if (!fs::is_directory(path)) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
  for (const auto& path : traces()) ADD_FAILURE() << "left behind: " << path;
}

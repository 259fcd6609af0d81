// The Debian package, built from this build by scripts/package.sh, on this
// machine: lintian, installation, the installed server against the test
// database, systemd-analyze, upgrades that leave dpkg nothing to report and
// keep the secret and the operator's settings, and a purge that leaves
// nothing of its own behind and the operator's files in place. It runs as
// root and puts the machine back as it found it, whatever fails.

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

const std::string env_dir = "/etc/wrenspeak";
const std::string env_file = env_dir + "/wrenspeak.env";
const std::string secret_file = env_dir + "/secret.env";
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

// What the service gets: its unit's EnvironmentFile= files in their order, a
// later one overriding an earlier one (as systemd reads them); a file
// listed with "-" may be missing. `replaced` stands in for one file's text.
std::map<std::string, std::string> unit_environment(const std::string& replaced_path = {},
                                                    const std::string& replaced_text = {}) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(unit_file));
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "EnvironmentFile=";
    if (line.rfind(key, 0) != 0) continue;
    auto path = line.substr(key.size());
    const bool optional = !path.empty() && path[0] == '-';
    if (optional) path.erase(0, 1);
    if (path == replaced_path) {
      for (auto& [name, value] : read_environment(replaced_text)) values[name] = value;
      continue;
    }
    if (!fs::exists(path)) {
      if (!optional) ADD_FAILURE() << "the unit's " << path << " is missing";
      continue;
    }
    for (auto& [name, value] : read_environment(read_file(path))) values[name] = value;
  }
  return values;
}

// dpkg --verify: what it finds changed in the installed files, one line each.
std::string verify_package() {
  const auto verify = dpkg({"--verify", "wrenspeak"});
  return verify.out + verify.err +
         (verify.status == 0 ? "" : "(status " + std::to_string(verify.status) + ")");
}

// The notice dpkg writes when it must decide about a changed conffile.
bool asked_about_conffile(const CommandResult& dpkg_run) {
  const auto notice = "Configuration file '" + env_file + "'";
  return (dpkg_run.out + dpkg_run.err).find(notice) != std::string::npos;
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
  const auto earlier = build_package(work.path, version + "~earlier");
  const auto previous = build_package(work.path, version + "~previous");
  const auto current = build_package(work.path, version);
  ASSERT_FALSE(HasFailure());

  const auto lint = run_command({"lintian", current});
  EXPECT_EQ(lint.status, 0) << describe(lint);
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;

  // Installation: the user, the protected environment file, a secret of its
  // own beside it, and no start without a database.
  const auto install = dpkg({"-i", earlier});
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
  // The secret: not a file of the package, so no upgrade replaces it, and
  // readable by the service's group only.
  struct stat secret_stat {};
  ASSERT_EQ(::stat(secret_file.c_str(), &secret_stat), 0);
  EXPECT_EQ(secret_stat.st_mode & 07777, 0640u);
  EXPECT_EQ(secret_stat.st_uid, 0u);
  EXPECT_EQ(secret_stat.st_gid, service_group->gr_gid);
  const auto secret = read_file(secret_file);
  EXPECT_TRUE(std::regex_match(secret, std::regex("JWT_SECRET=[0-9a-f]{64}\n"))) << secret;
  EXPECT_NE(install.out.find(secret_file), std::string::npos) << install.out;
  const auto conffiles = run_command({"dpkg-query", "-W", "-f=${Conffiles}", "wrenspeak"});
  EXPECT_TRUE(std::regex_match(conffiles.out,
                               std::regex("\n? */etc/wrenspeak/wrenspeak.env [0-9a-f]{32}\n?")))
      << conffiles.out;
  // The service gets the generated secret, and a JWT_SECRET that the
  // operator sets in the settings file wins over it.
  EXPECT_EQ("JWT_SECRET=" + unit_environment()["JWT_SECRET"] + "\n", secret);
  const auto overridden = read_file(env_file) + "JWT_SECRET=the-operators\n";
  EXPECT_EQ(unit_environment(env_file, overridden)["JWT_SECRET"], "the-operators");
  // Nothing the package installed counts as changed: no script wrote into
  // the conffile.
  EXPECT_EQ(verify_package(), "");
  for (const char* path :
       {"/usr/bin/wrenspeak-server", "/usr/bin/wrenspeak-token", "/usr/share/wrenspeak/db/schema.sql",
        "/usr/share/wrenspeak/web/index.html", "/usr/share/man/man1/wrenspeak-server.1.gz",
        "/usr/share/man/man1/wrenspeak-token.1.gz", "/usr/share/doc/wrenspeak/prometheus-alerts.yml"})
    EXPECT_TRUE(fs::exists(path)) << path;

  // Its ExecStart, user and Documentation= (the man page) must all resolve.
  const auto verify = run_command({"systemd-analyze", "verify", unit_file});
  EXPECT_EQ(verify.status, 0) << describe(verify);
  EXPECT_EQ(verify.out + verify.err, "");

  // An upgrade of an untouched installation: nothing to ask, nothing changed
  // afterwards, the secret as it was.
  const auto untouched = read_file(env_file);
  const auto first_upgrade = dpkg({"-i", previous});
  ASSERT_EQ(first_upgrade.status, 0) << describe(first_upgrade);
  EXPECT_FALSE(asked_about_conffile(first_upgrade)) << first_upgrade.out;
  EXPECT_EQ(verify_package(), "");
  EXPECT_EQ(read_file(env_file), untouched);
  EXPECT_EQ(read_file(secret_file), secret);

  // The operator configures it; the upgrade keeps every byte of that.
  const auto port = free_port();
  std::string configured = untouched;
  configured = std::regex_replace(configured, std::regex("(^|\n)DATABASE_URL=[^\n]*"),
                                  "$1DATABASE_URL=" + db->url());
  configured = std::regex_replace(configured, std::regex("(^|\n)WS_PORT=[^\n]*"),
                                  "$1WS_PORT=" + std::to_string(port));
  configured = std::regex_replace(configured, std::regex("(^|\n)METRICS_ADDR=[^\n]*"), "$1");
  std::ofstream(env_file) << configured;
  const auto upgrade = dpkg({"-i", current});
  ASSERT_EQ(upgrade.status, 0) << describe(upgrade);
  EXPECT_EQ(upgrade.out.find("not started"), std::string::npos) << upgrade.out;
  EXPECT_FALSE(asked_about_conffile(upgrade)) << upgrade.out;
  EXPECT_EQ(read_file(env_file), configured);
  EXPECT_EQ(read_file(secret_file), secret);
  // The operator's edit is all that dpkg finds changed.
  EXPECT_EQ(verify_package(), "??5?????? c " + env_file + "\n");
  ASSERT_EQ(::stat(env_file.c_str(), &env_stat), 0);
  EXPECT_EQ(env_stat.st_mode & 07777, 0640u);
  EXPECT_EQ(env_stat.st_gid, service_group->gr_gid);
  const auto installed = run_command({"dpkg-query", "-W", "-f=${Version}", "wrenspeak"});
  EXPECT_EQ(installed.out, version);

  // The installed server, as the service user with the service's settings,
  // and a token from the installed tool: one authenticated round trip.
  auto settings = unit_environment();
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

  // Purge: nothing of it is left, the user neither, but a file of the
  // operator's own stays where it is, and the purge says so. Beside it, what
  // a conffile question and an interrupted postinst leave, which are the
  // package's.
  const std::string foreign_name = "operator-notes.txt";
  const auto foreign = env_dir + "/" + foreign_name;
  std::ofstream(foreign) << "the operator's own\n";
  for (const auto& leftover : {env_file + ".dpkg-old", secret_file + ".new"})
    std::ofstream(leftover) << "JWT_SECRET=\n";
  const auto files = run_command({"dpkg", "-L", "wrenspeak"});
  const auto purge = dpkg({"--purge", "wrenspeak"});
  ASSERT_EQ(purge.status, 0) << describe(purge);
  EXPECT_FALSE(package_known());
  EXPECT_FALSE(::getpwnam("wrenspeak"));
  EXPECT_FALSE(::getgrnam("wrenspeak"));
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(env_dir, ec))
    kept.push_back(entry.path().string());
  EXPECT_EQ(kept, std::vector<std::string>{foreign});
  EXPECT_EQ(read_file(foreign), "the operator's own\n");
  EXPECT_TRUE(std::regex_search(purge.out, std::regex("(^|\n)wrenspeak: [^\n]*" + env_dir +
                                                          "[^\n]*" + foreign_name + "\n")))
      << purge.out;
  fs::remove(foreign, ec);
  fs::remove(env_dir, ec);
  std::istringstream listed(files.out);
  for (std::string path; std::getline(listed, path);) {
    if (!fs::is_directory(path)) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
  for (const auto& path : traces()) ADD_FAILURE() << "left behind: " << path;
}

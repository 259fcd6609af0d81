// Start-up of the real binary: settings, banner, failures and their exit status.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// A port where nothing listens: connecting is refused at once.
std::string refused_database_url() {
  return "mysql://u:p@127.0.0.1:" + std::to_string(free_port()) + "/db";
}

// Opens a bare TCP connection to loopback with no WebSocket handshake. The caller owns the
// returned descriptor and must close it; -1 means nothing was opened.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed socket() also ends here: connect rejects descriptor -1, and closing -1 merely returns
  // an error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Each case leaves out one of the two required settings, and the output has to name the one that
// is absent.
TEST(Startup, MissingRequiredSettingStopsBeforeTheDatabase) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string named;
  };
  const Case cases[] = {
      {{{"DATABASE_URL", refused_database_url()}, {"WRENSPEAK_LOG", "info"}}, "JWT_SECRET"},
      {{{"JWT_SECRET", "s"}, {"WRENSPEAK_LOG", "info"}}, "DATABASE_URL"},
  };
  for (const auto& c : cases) {
    ServerProcess server(c.environment);
    // A database contact would take the whole 30 s acquire timeout.
    EXPECT_EQ(server.wait_exit(10s), 101);
    const auto out = server.output();
    EXPECT_NE(out.find(c.named), std::string::npos) << out;
    // The info filter is set in both cases so that this check means something: under the default
    // filter the banner would be invisible even if it had been printed.
    EXPECT_EQ(out.find("Listening on"), std::string::npos) << "banner before settings: " << out;
  }
}

TEST(Startup, MalformedLimitsStopStartUpBeforeTheDatabase) {
  const std::pair<std::string, std::string> cases[] = {
      {"MAX_QUEUE_BYTES", "0"},        {"MAX_QUEUE_BYTES", "4M"},     {"HANDSHAKE_TIMEOUT", "-1"},
      {"AUTH_TIMEOUT", "soon"},        {"PING_INTERVAL", "1e3"},      {"IDLE_TIMEOUT", ""},
      {"MAX_CONNECTIONS", "0"},        {"MAX_CONNECTIONS_PER_IP", "-2"}, {"RATE_LIMIT", "fast"},
      {"RATE_BURST", "-1"},            {"MAX_MESSAGE_BYTES", "0"},    {"MAX_MESSAGE_BYTES", "67108865"},
      // Room for fewer than four of the largest messages.
      {"MAX_QUEUE_BYTES", "4194303"},  {"IO_THREADS", "0"},          {"IO_THREADS", "4097"},
  };
  for (const auto& [name, value] : cases) {
    ServerProcess server({{"DATABASE_URL", refused_database_url()}, {"JWT_SECRET", "s"}, {name, value}});
    EXPECT_EQ(server.wait_exit(10s), 101) << name << "=" << value;
    const auto out = server.output();
    EXPECT_EQ(out.rfind("Invalid setting: " + name + " must be ", 0), 0u) << out;
  }
}

TEST(Startup, ListenerFailuresComeAfterTheDatabase) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  // A second instance on this port cannot bind.
  auto busy = start_server(db->url(), "s");
  // `busy` has to outlive the loop below, since its open listener is what makes the last case
  // fail.
  const std::string busy_port = std::to_string(busy.port);
  // In order: a port that is no number, one above the 16-bit maximum of 65535, an empty port, an
  // empty host, and a port already in use.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "letters"}, {"127.0.0.1", "65536"}, {"127.0.0.1", ""},
      {"", "9001"}, {"127.0.0.1", busy_port},
  };
  for (const auto& [host, port] : cases) {
    ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"}, {"WS_HOST", host},
                          {"WS_PORT", port}, {"WRENSPEAK_LOG", "info"}});
    EXPECT_EQ(server.wait_exit(20s), 101) << host << ":" << port;
    const auto out = server.output();
    EXPECT_NE(out.find("Database connected successfully."), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to bind TCP listener: "), std::string::npos) << out;
    EXPECT_NE(out.find("Listening on: " + host + ":" + port), std::string::npos) << out;
  }
}

TEST(Startup, DatabaseFailures) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  std::string wrong_password = db->url();
  wrong_password.replace(wrong_password.find(':', 8) + 1,
                         wrong_password.find('@') - wrong_password.find(':', 8) - 1, "wrong");
  for (const auto& url : {wrong_password, std::string("::not a url::")}) {
    ServerProcess server({{"DATABASE_URL", url}, {"JWT_SECRET", "s"}});
    // Ten seconds is well under the 30 s acquire timeout: a refused login or an unparsable URL has
    // to fail without being retried.
    EXPECT_EQ(server.wait_exit(10s), 101);
    const auto out = server.output();
    // Finding the text at position 0 means nothing was printed before it, not even a log prefix.
    EXPECT_EQ(out.rfind("Failed to connect to database: ", 0), 0u) << out;
    EXPECT_EQ(out.find("wrong"), std::string::npos) << "password leaked: " << out;
  }
}

TEST(Startup, UnreachableDatabaseIsRetriedForThirtySeconds) {
  ServerProcess server({{"DATABASE_URL", refused_database_url()}, {"JWT_SECRET", "s"}});
  // The two waits bracket the timeout: the process must still be alive after 20 s and gone within
  // the next 20 s, so an exit near 30 s passes.
  EXPECT_FALSE(server.wait_exit(20s)) << "gave up before the acquire timeout";
  EXPECT_EQ(server.output(), "");
  EXPECT_EQ(server.wait_exit(20s), 101);
  EXPECT_NE(server.output().find("Failed to connect to database"), std::string::npos);
}

TEST(Startup, DefaultFilterPrintsNothingOnSuccess) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  const auto port = free_port();
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"WS_PORT", std::to_string(port)}});
  std::unique_ptr<WsClient> client;
  // With the default filter there is no output to wait for, so readiness is found by connecting,
  // with up to 200 tries 50 ms apart.
  for (int i = 0; i < 200 && !client; ++i) {
    client = WsClient::connect(port);
    if (!client) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client);
  client->send_text("{\"type\":\"auth\",\"token\":\"a.b.c\"}");  // a Warn, filtered out
  EXPECT_TRUE(client->receive());
  client->close();
  client->wait_closed();
  // The check below is for absence, so a late line from the disconnect gets time to arrive first.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.output(), "");
}

// IO_THREADS sets how many I/O threads run: the first is the main thread,
// the others are named. The background thread (pushes) runs at nice 10.
TEST(Startup, IoThreadsSetsTheNumberOfIoThreads) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto server = start_server(db->url(), "s", {{"IO_THREADS", "3"}, {"WRENSPEAK_LOG", "info"}});
  ASSERT_TRUE(server.process->wait_for_output("I/O threads: 3 (IO_THREADS; "));
  auto client = WsClient::connect(server.port);
  EXPECT_TRUE(client);
  // Read until the threads, started as the server runs, have set themselves up.
  int named = 0;
  std::vector<int> background_nice;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    named = 0;
    background_nice.clear();
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.process->pid()) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named += name == "wrenspeak-io";
      if (name != "wrenspeak-bg") continue;
      // Field 19 of stat is the nice value; the name (field 2) has no spaces.
      std::ifstream stat(task.path() / "stat");
      std::string field;
      for (int i = 1; i <= 19 && stat >> field; ++i) {
      }
      background_nice.push_back(std::stoi(field));
    }
    if (named == 2 && background_nice == std::vector<int>{10}) break;
  }
  EXPECT_EQ(named, 2);
  EXPECT_EQ(background_nice, std::vector<int>{10});
}

TEST(Startup, InfoFilterShowsBannerAndConnections) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto server = start_server(db->url(), "s");
  auto client = WsClient::connect(server.port);
  ASSERT_TRUE(client);
  // The connection's log line may trail the handshake the client has seen. Waiting for it before
  // copying the output ensures the last expected line is there.
  ASSERT_TRUE(server.process->wait_for_output("(id: "));
  const auto out = server.process->output();
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  const std::string expected_lines[] = {
      "INFO  wrenspeak_server] ╔══════════════════════════════════════╗\n",
      "INFO  wrenspeak_server] ║     Wrenspeak WebSocket Server       ║\n",
      "INFO  wrenspeak_server] ║     v1.0.0                           ║\n",
      "INFO  wrenspeak_server] ╠══════════════════════════════════════╣\n",
      "INFO  wrenspeak_server] ║  Listening on: " + address + std::string(21 - address.size(), ' ') + " ║\n",
      "INFO  wrenspeak_server] ╚══════════════════════════════════════╝\n",
      "INFO  wrenspeak_server] Database connected successfully.\n",
      "INFO  wrenspeak_server::server] WebSocket server running. Awaiting connections...\n",
      "INFO  wrenspeak_server::server] New connection from 127.0.0.1:",
  };
  // Each search starts where the previous match ended, which enforces the order while allowing
  // other lines in between.
  std::size_t at = 0;
  for (const auto& line : expected_lines) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
}

TEST(Startup, DotEnvFileInTheWorkingDirectory) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  char pattern[] = "/tmp/wrenspeak-envtest-XXXXXX";
  // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array and
  // not a string literal.
  const std::string dir = ::mkdtemp(pattern);
  // The file holds the database's password: gone with the test.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(
      &dir, [](const std::string* d) {
        // The error_code overload keeps a failed removal from throwing inside the deleter. The
        // server is declared later and so is destroyed before the directory goes.
        std::error_code ignored;
        std::filesystem::remove_all(*d, ignored);
      });
  const auto port = free_port();
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before the server starts. The port line combines an export prefix, spaces around '=',
  // quotes and a trailing comment.
  std::ofstream(dir + "/.env") << "# settings\nexport WS_PORT = \"" << port << "\" # comment\n"
                               << "JWT_SECRET=from-file\nDATABASE_URL=" << db->url() << "\n"
                               << "WRENSPEAK_LOG=info\n";
  // The environment wins over the file.
  ServerProcess server({{"JWT_SECRET", "from-environment"}}, dir);
  // The log filter is set in the file alone, so seeing this line already shows that the file was
  // read.
  ASSERT_TRUE(server.wait_for_output("Awaiting connections", 20s)) << server.output();
  EXPECT_NE(server.output().find("Listening on: 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_TRUE(WsClient::connect(port));
}

TEST(Startup, AcceptLoopSurvivesRunningOutOfDescriptors) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  // Each I/O thread (one a core) holds three descriptors of its own.
  const auto limit = std::to_string(48 + 3 * std::thread::hardware_concurrency());
  auto server = start_server(db->url(), "s", {}, {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  std::vector<int> held;
  for (int i = 0; i < std::stoi(limit) + 32; ++i) {
    const int fd = raw_connect(server.port);
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_TRUE(server.process->wait_for_output("Failed to accept connection: ", 10s))
      << server.process->output();
  for (int fd : held) ::close(fd);
  std::unique_ptr<WsClient> client;
  for (int i = 0; i < 100 && !client; ++i) {
    client = WsClient::connect(server.port);
    if (!client) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(client) << "the server stopped accepting\n" << server.process->output();
  EXPECT_TRUE(server.process->running()) << server.process->output();
}

// With `sh -c`, the first argument after the script becomes $0, here the server's command. `head
// -c 0` exits without reading, which leaves the pipe without a reader.
TEST(Startup, ABrokenLogPipeDoesNotStopTheServer) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  const auto port = free_port();
  // Standard error is a pipe whose reader has gone: every log write fails.
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"WS_PORT", std::to_string(port)}, {"WRENSPEAK_LOG", "info"}},
                       {}, {"/bin/sh", "-c", "\"$0\" 2>&1 | head -c 0; sleep 30"});
  std::unique_ptr<WsClient> client;
  // The log goes into the dead pipe, so connecting is the way to learn that the server is up.
  for (int i = 0; i < 200 && !client; ++i) {
    client = WsClient::connect(port);
    if (!client) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client) << "the server died writing its log";
  client->send_text("hello");  // a Warn line, written to the broken pipe
  EXPECT_EQ(client->receive(), "{\"message\":\"Invalid message format.\",\"type\":\"error\"}");
}

// The push settings are checked before the database: half of the VAPID
// pair, a key file that cannot be read or holds no key, a subject that is
// no mailto: or https: URL, a malformed coalescing time or host list, a
// gateway URL a push could not be sent to.
TEST(Startup, MalformedPushSettingsStopStartUpBeforeTheDatabase) {
  const auto key = std::filesystem::temp_directory_path() / "wrenspeak-startup-vapid.pem";
  std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n";
  const auto unreadable = std::filesystem::temp_directory_path() / "wrenspeak-startup-vapid-unreadable.pem";
  std::ofstream(unreadable) << "x";
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root reads any file
  struct Case {
    std::map<std::string, std::string> environment;
    std::string named;
  };
  const std::vector<Case> cases = [&] {
    std::vector<Case> c = {
        {{{"PUSH_VAPID_PRIVATE_KEY", key.string()}}, "PUSH_VAPID_PRIVATE_KEY and PUSH_VAPID_SUBJECT"},
        {{{"PUSH_VAPID_SUBJECT", "mailto:ops@example.test"}}, "PUSH_VAPID_PRIVATE_KEY and PUSH_VAPID_SUBJECT"},
        {{{"PUSH_VAPID_PRIVATE_KEY", "/nonexistent/vapid.pem"}, {"PUSH_VAPID_SUBJECT", "mailto:a@b.test"}},
         "PUSH_VAPID_PRIVATE_KEY"},
        {{{"PUSH_VAPID_PRIVATE_KEY", key.parent_path().string()}, {"PUSH_VAPID_SUBJECT", "mailto:a@b.test"}},
         "PUSH_VAPID_PRIVATE_KEY"},
        {{{"PUSH_VAPID_PRIVATE_KEY", key.string()}, {"PUSH_VAPID_SUBJECT", "mailto:a@b.test"}},
         "PUSH_VAPID_PRIVATE_KEY"},  // no key in the PEM
        {{{"PUSH_VAPID_PRIVATE_KEY", key.string()}, {"PUSH_VAPID_SUBJECT", "ops@example.test"}},
         "PUSH_VAPID_SUBJECT"},
        {{{"PUSH_VAPID_PRIVATE_KEY", key.string()}, {"PUSH_VAPID_SUBJECT", "http://example.test"}},
         "PUSH_VAPID_SUBJECT"},
        {{{"PUSH_COALESCE", "soon"}}, "PUSH_COALESCE"},
        {{{"PUSH_COALESCE", "-1"}}, "PUSH_COALESCE"},
        {{{"PUSH_ALLOW_HOSTS", "push.test,,other.test"}}, "PUSH_ALLOW_HOSTS"},
        {{{"PUSH_ALLOW_HOSTS", "push.test/a"}}, "PUSH_ALLOW_HOSTS"},
        {{{"PUSH_GATEWAY_URL", "http://gateway.test/push"}}, "PUSH_GATEWAY_URL"},
        {{{"PUSH_GATEWAY_URL", "gateway.test/push"}}, "PUSH_GATEWAY_URL"},
        {{{"PUSH_GATEWAY_URL", "ftp://gateway.test/push"}}, "PUSH_GATEWAY_URL"},
    };
    if (!root)
      c.push_back({{{"PUSH_VAPID_PRIVATE_KEY", unreadable.string()}, {"PUSH_VAPID_SUBJECT", "mailto:a@b.test"}},
                   "PUSH_VAPID_PRIVATE_KEY"});
    return c;
  }();
  for (const auto& c : cases) {
    auto environment = c.environment;
    environment["DATABASE_URL"] = refused_database_url();
    environment["JWT_SECRET"] = "s";
    ServerProcess server(environment);
    EXPECT_EQ(server.wait_exit(10s), 101) << c.named;
    const auto out = server.output();
    EXPECT_EQ(out.rfind("Invalid setting: " + c.named + " ", 0), 0u) << out;
  }
  std::filesystem::remove(unreadable);
}

// Push configured on a database without its table: the start stops there,
// naming the migration.
TEST(Startup, PushConfiguredWithoutItsMigrationRefusesToStart) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->exec("DROP TABLE IF EXISTS push_endpoints");
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"PUSH_GATEWAY_URL", "https://gateway.test/push"}});
  EXPECT_EQ(server.wait_exit(20s), 101);
  EXPECT_NE(server.output().find("Failed to start with push configured: the database has no push endpoints table "
                                 "(db/migrations/008_push_endpoints.sql adds it)"),
            std::string::npos)
      << server.output();
}

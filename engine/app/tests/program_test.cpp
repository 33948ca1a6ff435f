// The built program, run as a child process: its roads, its console run and its service road.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/engine/app/build_info.h"
#include "quarvelline/engine/app/command_line.h"
#include "quarvelline/testing/ports/ports.h"
#include "quarvelline/testing/raw_client.h"
#include "support/child.h"

namespace qv::engine::app {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// The table below expects this as the whole of stderr for no arguments, for flags in the wrong
// case and for --validate-plugin without a path. The comparison is exact, so the final newline
// counts.
const std::string kNotStarted =
    "this process was not started by the service control manager \u2014 run it with --console to start it in the "
    "foreground\n";

// The message of a terminal log line: colours removed, after "LEVEL TARGET: ".
std::string message_of(const std::string& line) {
  // For example, "\x1b[32mINFO\x1b[0m APPLICATION: Stopped" becomes "INFO APPLICATION: Stopped"
  // here, and the cut at the first ": " then leaves "Stopped".
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      // The index rests on the closing 'm', and the loop's own increment steps past it. An escape
      // with no 'm' swallows the rest of the line.
      continue;
    }
    plain.push_back(line[i]);
  }
  // Only the first ": " is the separator, so a message with colons of its own stays whole: "ERROR
  // X: Server error: y" gives "Server error: y". A line without the separator is returned as it
  // is, minus its colours.
  const auto at = plain.find(": ");
  return at == std::string::npos ? plain : plain.substr(at + 2);
}

std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(message_of(l));
  return out;
}

bool holds(const std::vector<std::string>& messages, const std::string& fragment) {
  for (const auto& m : messages) {
    if (m.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// A port of this test's own: the engine is given its port in its configuration and logs the
// configured addresses, not bound ones.
int free_port() {
  // A failed claim is recorded as a test failure but does not end the test, because EXPECT does
  // not return; the caller then goes on with port 0.
  auto port = qv::testing::ports::claim_one();
  EXPECT_TRUE(port) << port.error().message();
  return port ? *port : 0;
}

// A client of 127.0.0.1:port, connected once the engine listens there (it tries again while
// the engine is still binding, for at most 20 s of real time).
qv::testing::RawClient connect_to(int port) {
  return qv::testing::RawClient::connect_within(static_cast<std::uint16_t>(port), std::chrono::seconds(20));
}

// Whether the engine has read every byte sent so far on the connection of `client` to `port`: its
// end of the connection (local 127.0.0.1:port, peer the client's address) holds nothing unread.
// Waits at most 20 s of real time.
bool read_by_the_engine(const qv::testing::RawClient& client, int port) {
  // Without a local port there is no table row to look for, so the wait would be pointless.
  if (client.local_port() == 0) return false;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const std::string peer = fmt::format("0100007F:{:04X}", client.local_port());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened afresh on each round, since one reading shows the sockets only as they
    // were at that time.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queues;
      // The fifth column is the send queue and the receive queue, each as eight hexadecimal digits
      // with a colon between them. Ending in ":00000000" therefore means nothing is left to read,
      // whatever the send queue holds. The client's own row has the two addresses swapped and does
      // not match.
      fields >> slot >> from >> to >> state >> queues;
      if (from == local && to == peer && queues.ends_with(":00000000")) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    // The id can be reused, so leftovers of an earlier process are removed before the tree is
    // built.
    root_ = fs::path(::testing::TempDir()) /
            ("program_" + std::to_string(::getpid()) + "_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    // The unit folder exists but is empty, so a console run finds no installed service unless a
    // test puts a unit file here.
    fs::create_directories(root_ / "units");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Points the configuration file, the machine settings and the unit lookup into the test's own
  // folder, so an engine installed on the machine does not decide the outcome. NOTIFY_SOCKET is
  // not in the list; the service tests add it themselves.
  std::vector<std::string> environment() const {
    return {"ProgramData=" + root_.string(), "QUARVELLINE_MACHINE_SETTINGS=" + (root_ / "settings").string(),
            "SYSTEMD_UNIT_PATH=" + (root_ / "units").string()};
  }

  // The test configuration; without a port it has no `server` section.
  void write_config(std::optional<int> port, std::string_view extra = "") {
    // The folder is made here and not in SetUp, so a test that skips this call runs the program
    // with no configuration file at all.
    fs::create_directories(root_ / "QuarVelline");
    std::ofstream file(root_ / "QuarVelline" / "config.yaml");
    if (port) file << "server:\n  hosts: [{host: 127.0.0.1, port: " << *port << "}]\n";
    // The storage and catalog folders are only named, not created; the console test checks that
    // the engine makes them. The extra text goes last, at top level, so it can add a section or
    // break the file.
    file << "core:\n  storage_dir: " << (root_ / "storage").string() << "\n"
        << "provider:\n  catalog_dir: " << (root_ / "data").string() << "\n"
        << "logging:\n  mode: terminal\n  level: info\n"
        << "auth:\n  region: eu-west-1\n  user_pool_id: eu-west-1_Test1\n  client_ids: [app-1]\n"
        << "  issuer_base_url: http://127.0.0.1:9\n"
        << extra;
  }

  fs::path root_;
};

// Runs each argument list to its end and compares exit code, stdout and stderr in full, so output
// on the wrong stream fails too. No configuration is written, which is what the last row, a plain
// --console, relies on.
TEST_F(ProgramTest, RoadsTextsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string help = help_text(build_line());
  // The rows fix the precedence: help and version win over --console in either order, flags are
  // case-sensitive, and --validate-plugin takes the next argument as its path and wins over a
  // --help or --console after it.
  const std::vector<Case> cases = {
      {{"--help"}, 0, help, ""},
      {{"--console", "-h"}, 0, help, ""},
      {{"-h", "--console"}, 0, help, ""},
      {{"--version", "--console"}, 0, build_line() + "\n", ""},
      {{"--console", "--version"}, 0, build_line() + "\n", ""},
      {{}, 1, "", kNotStarted},
      {{"--HELP"}, 1, "", kNotStarted},
      {{"--Console"}, 1, "", kNotStarted},
      {{"--validate-plugin"}, 1, "", kNotStarted},
      {{"--validate-plugin", "/nonexistent/lib.so", "--help"}, 1, "",
       "could not load /nonexistent/lib.so: dlopen failed: /nonexistent/lib.so: cannot open shared object file: No such "
       "file or directory\n"},
      {{"--validate-plugin", std::string(QV_TEST_PLUGINS) + "/libvariant_no_free.so"}, 1, "",
       std::string(QV_TEST_PLUGINS) + "/libvariant_no_free.so does not export qv_instance_free\n"},
      {{"--validate-plugin", std::string(QV_TEST_PLUGINS) + "/libvariant_good.so", "--console"}, 0,
       R"({"name":"variant","abi_version":2,"sdk_version":"test-1","target":"x86_64-linux","algorithms":[)"
       R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"Scripted","description":"A scripted test strategy",)"
       R"("category":["test"],"parameter_schema":{"properties":{},"type":"object"}}]})" "\n",
       ""},
      {{"--console"}, 1, "",
       "Configuration error: Configuration file error: No configuration file found. Searched: " +
           (root_ / "QuarVelline" / "config.yaml").string() + "\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the argument borders visible in a failure, as in "[--console][-h]"; the empty
    // list shows as an empty trace.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Child::Exit exit = testing::run_program(c.args, environment());
    EXPECT_FALSE(exit.signalled);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, c.err);
  }
}

TEST_F(ProgramTest, ConsoleIsRefusedBesideAnInstalledServiceWithoutReadingTheConfiguration) {
  // The temporary stream is closed at the end of this statement, so the unit file is complete
  // before the program starts.
  std::ofstream(root_ / "units" / "quarvelline.service") << "[Service]\n";
  write_config(0, "logging: [broken\n");  // never read
  // If the configuration were read first, the unclosed bracket would put a configuration error on
  // stderr, so the exact text expected below also proves the order of the two checks.
  const Child::Exit exit = testing::run_program({"--console"}, environment());
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err,
            "the QuarVelline service is installed on this machine, and a console engine beside it would read the "
            "service's data through a different credential store. Start the service instead (Start-Service "
            "QuarVelline), or uninstall it before running with --console\n");
}

TEST_F(ProgramTest, ConsoleRunServesAndShutsDownInOrderOnAnInterrupt) {
  const int port = free_port();
  write_config(port);
  Child child = Child::start(testing::program_path(), {"--console"}, environment());
  // Reading up to the listening line is the sign that start-up is over. The matching line is
  // included, which is why the last element is checked against it further down.
  const auto started = messages_of(child.lines_until("(loopback only)"));
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), "Starting " + build_line());
  const std::vector<std::string> want_start = {
      "Starting " + build_line(), "Loading runners from storage directory: " + (root_ / "storage").string(),
      "Loaded 0 runners from storage", "Starting QuarVelline Core System..."};
  // Four fixed lines plus at least the listening line. The check must be fatal, because the range
  // of four taken next would run past the end of a shorter list. Other lines may stand between the
  // fourth and the last.
  ASSERT_GE(started.size(), want_start.size() + 1);
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 4), want_start);
  EXPECT_EQ(started.back().rfind("Listening on 127.0.0.1:", 0), 0U) << started.back();
  EXPECT_TRUE(fs::is_directory(root_ / "storage" / "runners"));
  EXPECT_TRUE(fs::is_directory(root_ / "data"));

  // It serves: the open health route answers.
  {
    // "Connection: close" makes the server end the connection, and without that read_to_close
    // would have no end to wait for. The block drops the client before the interrupt, so no open
    // connection delays the graceful stop.
    auto client = connect_to(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto response = client.read_to_close();
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.bytes.rfind("HTTP/1.1 200", 0), 0U) << response.bytes;
  }

  child.signal(SIGINT);
  const Child::Exit exit = child.wait();
  EXPECT_FALSE(exit.signalled);
  EXPECT_EQ(exit.code, 0) << exit.err;
  // The exit's output holds only what lines_until has not already taken, so the comparison expects
  // the shutdown lines alone. An extra line logged for the health request would fail it as well.
  std::vector<std::string> rest;
  std::string line;
  // A line is kept only when its newline arrives; a last piece without one is dropped.
  for (char ch : exit.out) {
    if (ch == '\n') {
      rest.push_back(message_of(line));
      line.clear();
    } else {
      line.push_back(ch);
    }
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"Interrupted", "Shutting down",
                                            "All servers exited without errors. Stopping the process.", "Stopped"}));
  EXPECT_EQ(exit.err, "");
}

TEST_F(ProgramTest, TheInstalledPortIsServedAndLoggedBeforeTheState) {
  // Both rounds share one folder: the configuration and the setting file are simply overwritten by
  // the second.
  struct Case {
    std::string name;
    bool file_has_hosts;
  };
  const Case cases[] = {{"replaces the file's hosts", true}, {"no hosts in the file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    // The port in the file is claimed separately from the installed one, so the listening line and
    // the connection show which of the two the engine took. In the second round the file has no
    // `server` section.
    write_config(c.file_has_hosts ? std::optional<int>(free_port()) : std::nullopt);
    const fs::path setting = root_ / "settings" / "engine" / "Port";
    fs::create_directories(setting.parent_path());
    std::ofstream(setting) << port << "\n";

    Child child = Child::start(testing::program_path(), {"--console"}, environment());
    const auto started = messages_of(child.lines_until("(loopback only)"));
    // The expected opening grows with the case: four lines when the file names hosts, three when
    // it does not, since there is then nothing to warn about.
    std::vector<std::string> want = {"Starting " + build_line(),
                                     fmt::format("Listening port {} is the installed port ({})", port, setting.string())};
    if (c.file_has_hosts) {
      want.push_back(fmt::format(
          "The configuration file's `server.hosts` is ignored: the installed port ({}) replaces it. Change the port by "
          "running the installer again",
          setting.string()));
    }
    want.push_back("Loading runners from storage directory: " + (root_ / "storage").string());
    // Strictly greater, because the listening line must follow the expected ones; it also keeps
    // the iterator range below within the list.
    ASSERT_GT(started.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(want.size())),
              want);
    EXPECT_EQ(started.back(), fmt::format("Listening on 127.0.0.1:{} (loopback only)", port));
    EXPECT_TRUE(connect_to(port).connected());
    child.signal(SIGINT);
    const Child::Exit exit = child.wait();
    EXPECT_EQ(exit.code, 0) << exit.err;
  }
}

TEST_F(ProgramTest, ASecondInterruptDuringTheShutdownHasTheDefaultEffect) {
  const int port = free_port();
  write_config(port);
  Child child = Child::start(testing::program_path(), {"--console"}, environment());
  const auto started = messages_of(child.lines_until("(loopback only)"));
  ASSERT_FALSE(started.empty());

  // A client in the middle of its request keeps the server busy through the graceful stop.
  auto client = connect_to(port);
  ASSERT_TRUE(client.connected());
  // The blank line that ends the headers is left out on purpose, so the request stays unfinished.
  ASSERT_TRUE(client.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n"));
  // Until the engine has read the first bytes, the connection counts as idle and the stop closes it.
  ASSERT_TRUE(read_by_the_engine(client, port));

  child.signal(SIGINT);
  // The second interrupt must wait for this line. Standard signals are not queued, so two sent
  // back to back could merge into one.
  const auto shutting = messages_of(child.lines_until("Shutting down"));
  ASSERT_FALSE(shutting.empty());
  EXPECT_EQ(shutting.back(), "Shutting down");
  child.signal(SIGINT);
  const Child::Exit exit = child.wait();
  EXPECT_TRUE(exit.signalled);
  // For a child ended by a signal, the code field carries the signal number instead of an exit
  // status.
  EXPECT_EQ(exit.code, SIGINT);
  EXPECT_EQ(exit.out.find("Stopped"), std::string::npos);
}

TEST_F(ProgramTest, AListenerThatCannotBindEndsWithTheServerErrorAtOnce) {
  // This socket holds the port for the whole run. It binds to port 0, so the kernel picks a free
  // one, and getsockname then tells which; the port comes back in network byte order, hence the
  // ntohs below.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  write_config(ntohs(address.sin_port));

  // The listener is closed only after the program has ended. Closing it sooner would free the port
  // and let the engine start.
  const Child::Exit exit = testing::run_program({"--console"}, environment());
  ::close(taken);
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err.rfind("Server error: ", 0), 0U) << exit.err;
  // A failed bind does not go through the graceful stop, so neither of its log lines may appear.
  // The failure shows twice: as the error on stderr and as a log line on stdout.
  EXPECT_EQ(exit.out.find("Shutting down"), std::string::npos);
  EXPECT_EQ(exit.out.find("Stopped"), std::string::npos);
  EXPECT_NE(exit.out.find("A server encountered an error: "), std::string::npos);
}

TEST_F(ProgramTest, UnderTheServiceManagerItReportsItsStatesAndStopsOnSigterm) {
  // Port 0 is enough here, since no client connects.
  write_config(0);
  // The socket has to exist before the child starts, or its first report would have nowhere to go.
  testing::NotifySocket notify((root_ / "notify.sock").string());
  auto env = environment();
  env.push_back("NOTIFY_SOCKET=" + notify.path());
  // The argument list is empty, just as in the table row that ends with kNotStarted; the
  // NOTIFY_SOCKET variable alone turns this into a service run.
  Child child = Child::start(testing::program_path(), {}, env);
  // The extension is in microseconds: 30000000 is 30 s for the start, and the stop below asks for
  // 60 s.
  EXPECT_EQ(notify.next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000\n");
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running\n");
  const auto started = messages_of(child.lines_until("(loopback only)"));
  EXPECT_TRUE(holds(started, "Running as the QuarVelline service"));
  child.signal(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=60000000\n");
  EXPECT_EQ(notify.next(), "STATUS=Stopped\n");
  const Child::Exit exit = child.wait();
  EXPECT_FALSE(exit.signalled);
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_NE(exit.out.find("The service control manager asked the engine to stop"), std::string::npos);
  EXPECT_NE(exit.out.find("Stopped"), std::string::npos);
}

TEST_F(ProgramTest, AServiceWhoseStartUpFailsReportsStoppedWithItsErrorCode) {
  testing::NotifySocket notify((root_ / "notify.sock").string());
  auto env = environment();
  env.push_back("NOTIFY_SOCKET=" + notify.path());
  // The program has already ended when the reports are read; they wait in the test's socket. The
  // same missing file under --console puts its error on stderr, while a service run leaves stderr
  // empty.
  const Child::Exit exit = testing::run_program({}, env);  // no configuration file
  EXPECT_EQ(notify.next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000\n");
  EXPECT_EQ(notify.next(), "STATUS=Stopped\nEXIT_STATUS=1\n");
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err, "");  // logging never existed, so the error line is recorded nowhere
}

}  // namespace
}  // namespace qv::engine::app

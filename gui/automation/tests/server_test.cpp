/*
 * Checks the automation request parser on its own, then the server over a real Unix socket in a
 * temporary folder. Client writes JSON requests, one per line, and the server hands the parsed
 * ones to Handlers, which answers some at once and queues the others with their Answer so that a
 * test can answer late and out of order. Tests declare the runtime, the folder and the handlers
 * before the server, because locals are destroyed in reverse and the server must go while those
 * still exist. Waits on the socket and on the queue are bounded by kBoundMs.
 */
#include "quarvelline/gui/automation/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"

namespace qv::gui::automation {
namespace {

// The server's runtime: one task thread, as the shell gives it.
std::unique_ptr<async::Runtime> server_runtime() {
  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
  EXPECT_TRUE(runtime) << runtime.error().message();
  return std::move(*runtime);
}

constexpr int kBoundMs = 30'000;  // a bound for a broken server, never a pause

// A folder of the test's own with a short path (a socket path holds at most 107 bytes).
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qv-automation-XXXXXX";
    // After a failure the path is empty, which makes names built from it relative; Server::start
    // refuses such paths.
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A blocking client that reads by lines. Bytes received beyond the current line stay in buffer_
// for the next call.
class Client {
 public:
  // Only records whether the connection succeeded; the test decides what a failure means, through
  // connected().
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminating null: the zeroed address supplies it. The path must fit in sun_path,
    // which Folder's short names ensure.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless. The destructor calls close() again, and by then the old
    // number could belong to another descriptor.
    fd_ = -1;
  }
  // Ends the connection both ways, waking a thread blocked writing to it.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test program. A short write is normal, and the loop sends the rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next line (without its end), or nothing when the connection ended first.
  std::optional<std::string> line() {
    while (true) {
      // Looks in the buffer before reading, since one recv can bring several lines. With "a\nb\nc"
      // buffered, this call returns "a" and keeps "b\nc"; waiting first could block although an
      // answer is already here.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The bound applies to each wait for bytes, not to the whole line. A hang-up also makes poll
      // return 1, and recv then reports the end.
      if (::poll(&p, 1, kBoundMs) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Failures come back as descriptive text values, so a failed expectation prints what happened
  // and callers need no check for an empty result.
  json::Value answer() {
    auto text = line();
    if (!text) return json::Value("<the connection ended>");
    auto value = json::parse_value(*text);
    return value ? *value : json::Value("<no JSON: " + *text + ">");
  }
  // Whether the server closed the connection (after any lines still to read).
  bool ended() {
    while (line()) {
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Fields that aren't texts are returned as JSON, so the boolean false compares equal to "false"
// here.
std::string text_of(const json::Value& answer, std::string_view name) {
  const json::Value* v = answer.find(name);
  return v && v->is_string() ? v->as_string() : json::dump(v ? *v : json::Value("<absent>"));
}

// Answers every evaluate with its script text at once, and keeps every other request's answer
// for the test to give.
class Handlers {
 public:
  // The returned handler keeps a pointer to this object, which must therefore outlive the server
  // that calls it.
  Handler handler() {
    return [this](Request request, Answer answer) {
      // The prefix decides: "echo now" is answered with "now" inside the call, while an evaluate
      // such as "first" or "held" is queued like the other commands.
      if (auto* e = std::get_if<Evaluate>(&request.command); e && e->script.starts_with("echo ")) {
        answer(json::Value(e->script.substr(5)));
        return;
      }
      // The server calls in from its runtime while the test thread takes requests out in next(),
      // so held_ is touched only under the lock.
      std::lock_guard lock(mutex_);
      held_.emplace_back(std::move(request), std::move(answer));
      changed_.notify_all();
    };
  }
  // The next request held back, waiting for it at most the bound.
  std::optional<std::pair<Request, Answer>> next() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a request queued before next() was called isn't
    // missed.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return !held_.empty(); })) return std::nullopt;
    auto front = std::move(held_.front());
    held_.pop_front();
    return front;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Request, Answer>> held_;
};

TEST(AutomationRequest, EveryBadRequestIsToldWhatIsWrong) {
  // One byte over the script limit, yet far below the limit for a whole request, so the script
  // check is the one that answers.
  const std::string long_script(kMaxScriptBytes + 1, 'x');
  // The brackets balance, so it is the nesting of 200 arrays that gets this text refused.
  const std::string deep = R"({"command":"evaluate","script":"x","extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const struct {
    // A std::string and not a C string, because one case holds a raw null byte in its middle.
    std::string line;
    // Only a part of the expected message, which lets several timeout cases share one shorter
    // text.
    std::string error;
  } cases[] = {
      {"not json", "the request is no JSON"},
      {deep, "the request is no JSON"},
      {std::string(R"({"command":"evaluate","script":"a)") + '\0' + "b\"}", "the request is no JSON"},
      {"[1,2]", "a request is a JSON object"},
      {R"({"id":1})", "the request names no \"command\""},
      {R"({"command":7})", "the request names no \"command\""},
      {R"({"command":"reboot"})", "unknown command \"reboot\" (evaluate, wait, snapshot or trust_certificate)"},
      {R"({"id":{"a":1},"command":"evaluate","script":"x"})", "\"id\" must be a number, a text or null"},
      {R"({"command":"evaluate"})", "\"script\" must be a text"},
      {R"({"command":"evaluate","script":")" + long_script + "\"}", "\"script\" is longer than 262144 bytes"},
      {R"({"command":"wait","condition":"true"})", "\"timeout_ms\" must be a whole number from 1 to 600000"},
      {R"({"command":"wait","condition":"true","timeout_ms":0})", "\"timeout_ms\" must be a whole number"},
      {R"({"command":"wait","condition":"true","timeout_ms":-5})", "\"timeout_ms\" must be a whole number"},
      {R"({"command":"wait","condition":"true","timeout_ms":1.5})", "\"timeout_ms\" must be a whole number"},
      {R"({"command":"wait","condition":"true","timeout_ms":600001})", "\"timeout_ms\" must be a whole number"},
      {R"({"command":"wait","condition":"  ","timeout_ms":10})", "\"condition\" is empty"},
      {R"({"command":"snapshot","path":"shots/a.png"})", "\"path\" must be the absolute path of a file"},
      {R"({"command":"snapshot","path":"/tmp/"})", "\"path\" must be the absolute path of a file"},
      {R"({"command":"snapshot"})", "\"path\" must be a text"},
      {R"({"command":"trust_certificate","host":"a b","pem":"x"})", "\"host\" must be a host name"},
      {R"({"command":"trust_certificate","host":"127.0.0.1","pem":"x"})", "\"pem\" holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.line);
    // Stops the test if a bad line is accepted, since the next statement reads the error.
    ASSERT_FALSE(request) << c.line.substr(0, 100);
    EXPECT_NE(request.error().message().find(c.error), std::string::npos)
        << c.line.substr(0, 100) << " -> " << request.error().message();
  }
  EXPECT_FALSE(parse_request(std::string(kMaxRequestBytes + 1, ' ')));
}

TEST(AutomationRequest, GoodRequestsAreRead) {
  // 600000 is the highest timeout accepted; the test above has 600001 refused.
  auto wait = parse_request(R"({"id":"w1","command":"wait","condition":"document.title","timeout_ms":600000})");
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ(wait->id, json::Value("w1"));
  ASSERT_TRUE(std::holds_alternative<Wait>(wait->command));
  EXPECT_EQ(std::get<Wait>(wait->command).condition, "document.title");
  EXPECT_EQ(std::get<Wait>(wait->command).timeout_ms, 600000u);
  auto shot = parse_request(R"({"command":"snapshot","path":"/tmp/x/a.png"})");
  ASSERT_TRUE(shot);
  // A request without an id is valid and reads as having a null one.
  EXPECT_TRUE(shot->id.is_null());
  EXPECT_EQ(std::get<Snapshot>(shot->command).path, "/tmp/x/a.png");
  // In a raw string each \n stays two characters: a JSON escape that becomes a line break only
  // when the request is parsed.
  auto trust = parse_request(
      R"({"id":3,"command":"trust_certificate","host":"127.0.0.1","pem":"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"})");
  ASSERT_TRUE(trust);
  EXPECT_EQ(std::get<TrustCertificate>(trust->command).host, "127.0.0.1");
}

TEST(AutomationServer, AnswersCarryTheirIdsInWhateverOrderTheyCome) {
  const auto runtime = server_runtime();
  Folder folder;
  Handlers handlers;
  auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
  ASSERT_TRUE(server) << server.error().message();
  struct stat mode{};
  // lstat doesn't follow links, so the socket must be at this very path.
  ASSERT_EQ(::lstat((folder / "a.sock").c_str(), &mode), 0);
  EXPECT_TRUE(S_ISSOCK(mode.st_mode));
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  Client client(folder / "a.sock");
  ASSERT_TRUE(client.connected());
  // Two held requests and one answered at once, in one write; a malformed line between them
  // is answered and the connection goes on.
  ASSERT_TRUE(client.send(R"({"id":1,"command":"evaluate","script":"first"})" "\n"
                          "{broken\n"
                          R"({"id":2,"command":"wait","condition":"x","timeout_ms":5})" "\r\n"
                          "\n"
                          R"({"id":"e","command":"evaluate","script":"echo now"})" "\n"));
  auto malformed = client.answer();
  EXPECT_EQ(text_of(malformed, "ok"), "false");
  EXPECT_TRUE(malformed.find("id")->is_null());
  EXPECT_NE(text_of(malformed, "error").find("the request is no JSON"), std::string::npos);
  // This being the second answer shows that the blank line drew none and that the two held
  // requests don't block the one behind them.
  auto echo = client.answer();
  EXPECT_EQ(json::dump(echo), R"({"id":"e","ok":true,"value":"now"})");

  // Requests are queued in the order they were sent: first is id 1, second is the wait with id 2,
  // whose "\r\n" ending was accepted.
  auto first = handlers.next();
  auto second = handlers.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<Evaluate>(first->first.command).script, "first");
  // Answered from another thread, the later one first.
  std::thread([&] {
    second->second(fail("the condition did not hold"));
    json::Object value;
    value.set("n", 42);
    first->second(json::Value(std::move(value)));
  }).join();
  // Answers arrive in the order they were given, so id 2 comes before id 1 and only the id ties an
  // answer to its request.
  EXPECT_EQ(json::dump(client.answer()), R"({"error":"the condition did not hold","id":2,"ok":false})");
  EXPECT_EQ(json::dump(client.answer()), R"({"id":1,"ok":true,"value":{"n":42}})");
}

TEST(AutomationServer, AnOversizedRequestEndsItsConnectionOnly) {
  const auto runtime = server_runtime();
  Folder folder;
  Handlers handlers;
  auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
  ASSERT_TRUE(server);
  Client flood(folder / "a.sock");
  Client other(folder / "a.sock");
  // More than a request may hold, and no end of line: told why, then closed.
  const std::string chunk(64 * 1024, 'x');
  bool sent = true;
  // Sends up to 18 chunks of 65536 bytes, 1179648 in all, against a limit of 1048576. It stops
  // early when a send fails, as the server may close the connection before the last chunk.
  for (std::size_t total = 0; sent && total <= kMaxRequestBytes + chunk.size(); total += chunk.size()) sent = flood.send(chunk);
  auto answer = flood.answer();
  EXPECT_EQ(text_of(answer, "error"), "a request is at most 1048576 bytes");
  EXPECT_TRUE(flood.ended());
  // This connection was opened before the flood, so an answer here shows that the refusal touched
  // only the other one.
  ASSERT_TRUE(other.send(R"({"id":1,"command":"evaluate","script":"echo still here"})" "\n"));
  EXPECT_EQ(text_of(other.answer(), "value"), "still here");
}

TEST(AutomationServer, IdleAndSilentClientsHoldNobodyUp) {
  const auto runtime = server_runtime();
  Folder folder;
  Handlers handlers;
  auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
  ASSERT_TRUE(server);
  // Connections up to the limit: one sends half a request and stops, one sends requests and
  // never reads the answers, the others say nothing.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < Server::kMaxConnections; ++i) clients.push_back(std::make_unique<Client>(folder / "a.sock"));
  ASSERT_TRUE(clients[0]->send(R"({"id":1,"command":"eval)"));
  std::string many;
  const std::string big(200 * 1024, 'y');
  // Each script is just over 204800 bytes, below the script limit of 262144, so all 64 are valid.
  // Together they make about 13 MB of requests and as much in answers nobody reads.
  for (int i = 0; i < 64; ++i) many += R"({"command":"evaluate","script":"echo )" + big + "\"}\n";
  // Needs its own thread: with the answers unread, send() can block until the connection is shut
  // down.
  std::thread writer([&] { clients[1]->send(many); });
  // One more is told that the server is full.
  Client extra(folder / "a.sock");
  // The refusal comes without any request having been sent.
  auto refused = extra.answer();
  EXPECT_EQ(text_of(refused, "error"), "the automation socket serves at most 8 connections at once");
  EXPECT_TRUE(extra.ended());
  // Served while clients[0] is stuck in half a request and clients[1] leaves its answers unread.
  ASSERT_TRUE(clients[2]->send(R"({"id":9,"command":"evaluate","script":"echo answered"})" "\n"));
  EXPECT_EQ(text_of(clients[2]->answer(), "value"), "answered");
  // The silent reader's connection ends; its writer is then released.
  clients[1]->shut();
  // Must follow shut(), because the writer may be blocked in send() until then. It also uses many
  // and clients, which have to outlive it.
  writer.join();
  // A place is free again once a connection has ended.
  clients[3]->close();
  Client later(folder / "a.sock");
  ASSERT_TRUE(later.send(R"({"id":10,"command":"evaluate","script":"echo again"})" "\n"));
  EXPECT_EQ(text_of(later.answer(), "value"), "again");
}

TEST(AutomationServer, AnswersAfterTheClientOrTheServerWentAreDropped) {
  const auto runtime = server_runtime();
  Folder folder;
  Handlers handlers;
  // Declared outside the block so that this Answer outlives the server it came from.
  std::optional<std::pair<Request, Answer>> late;
  {
    auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
    ASSERT_TRUE(server);
    {
      Client gone(folder / "a.sock");
      ASSERT_TRUE(gone.send(R"({"id":1,"command":"evaluate","script":"held"})" "\n"));
      // Waiting for the request proves that the server has read it before the client closes;
      // otherwise there might be no Answer to call late.
      auto held = handlers.next();
      ASSERT_TRUE(held);
      gone.close();
      held->second(json::Value("nobody reads this"));
    }
    Client client(folder / "a.sock");
    ASSERT_TRUE(client.send(R"({"id":2,"command":"evaluate","script":"held"})" "\n"));
    late = handlers.next();
    ASSERT_TRUE(late);
    // Shows that the server still works after an answer was given to a closed connection.
    ASSERT_TRUE(client.send(R"({"id":3,"command":"evaluate","script":"echo served"})" "\n"));
    EXPECT_EQ(text_of(client.answer(), "value"), "served");
  }
  // The server is gone, and so is its socket's name.
  EXPECT_FALSE(std::filesystem::exists(folder / "a.sock"));
  // Nothing can be read back any more; the call just has to return without harm.
  late->second(json::Value("too late"));
}

TEST(AutomationServer, ThePathIsCheckedAndAStaleSocketReplaced) {
  const auto runtime = server_runtime();
  Folder folder;
  Handlers handlers;
  EXPECT_NE(Server::start("relative.sock", handlers.handler(), *runtime).error().message().find("is not absolute"), std::string::npos);
  // The 120-character name alone exceeds the 107 bytes, whatever the folder's own length.
  const std::string deep = (folder.path() / std::string(120, 'd')).string();
  EXPECT_NE(Server::start(deep, handlers.handler(), *runtime).error().message().find("a socket's path holds at most 107"),
            std::string::npos);
  { std::ofstream(folder / "file") << "keep me"; }
  auto refused = Server::start(folder / "file", handlers.handler(), *runtime);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("exists and is no socket"), std::string::npos);
  // "keep me" is 7 bytes, so the refused start neither removed nor emptied the file.
  EXPECT_EQ(std::filesystem::file_size(folder / "file"), 7u);
  // A socket left behind by a run that was killed.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "a.sock").c_str());
    // bind creates the name in the folder, and closing the descriptor doesn't remove it. What
    // remains is a socket file with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
  ASSERT_TRUE(server) << server.error().message();
  Client client(folder / "a.sock");
  ASSERT_TRUE(client.send(R"({"command":"evaluate","script":"echo fresh"})" "\n"));
  EXPECT_EQ(text_of(client.answer(), "value"), "fresh");
}

TEST(AutomationServer, AnotherUserIsRefused) {
  const auto runtime = server_runtime();
  // Only root may switch to another user, which the child process below has to do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Folder folder;
  Handlers handlers;
  auto server = Server::start(folder / "a.sock", handlers.handler(), *runtime);
  ASSERT_TRUE(server);
  // Opened to everyone on purpose: the peer's user is checked on top of the socket's mode.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  // Both modes are needed: mkdtemp makes the folder with mode 0700, so without opening it the
  // other user couldn't reach the socket and connect would fail before the server saw the peer.
  ASSERT_EQ(::chmod((folder / "a.sock").c_str(), 0666), 0);
  int pipe_fds[2];
  // The child reports through this pipe, because a failed expectation in a forked process wouldn't
  // reach the parent's test result.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, since after setuid the process no longer has the right to change it.
    // Exit on failure leaves the pipe empty, and the comparison at the end then fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Client client(folder / "a.sock");
    // Reads before sending anything, so the refusal must come on connecting and not as the answer
    // to a command.
    std::string result = client.connected() ? client.line().value_or("<ended>") : "<no connection>";
    client.send(R"({"command":"evaluate","script":"echo should not run"})" "\n");
    result += client.ended() ? "|ended" : "|open";
    // The child leaves through _exit, which runs no destructors: its copy of Folder would
    // otherwise delete the parent's folder.
    [[maybe_unused]] auto n = ::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char buffer[512];
  // read returns 0 only when every write end is closed, which is why the parent closed its own
  // copy first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Compares the whole text: the id is null because no request had been read, and "|ended" is the
  // child's note that the connection was closed.
  EXPECT_EQ(seen, R"({"error":"only the shell's own user may use its automation socket","id":null,"ok":false}|ended)");
}

}  // namespace
}  // namespace qv::gui::automation

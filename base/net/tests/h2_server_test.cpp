// HTTP/2 with prior knowledge on the server's own listener, driven by the suite's Python HTTP/2
// client (h2 from PyPI) as a child process: the answers and limits of HTTP/1.1, a WebSocket over
// extended CONNECT, and the graceful stop (GOAWAY, then the open stream finishes and the
// connection closes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/base/wipe.h"

// Handed to posix_spawn so the Python client inherits the test's environment.
extern char** environ;

namespace qv::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers /echo with the body, takes /small bodies of up to 16 bytes, holds /held until
// released, opens /events as a WebSocket that greets and then echoes text messages, and takes a
// secret body at /secret (answering its length, then wiping it).
class Service final : public HttpService {
 public:
  explicit Service(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Can be fulfilled once only, so a Service takes a single /held request: a second set_value()
  // would throw.
  std::promise<void> held_arrived;
  std::shared_ptr<asio::steady_timer> held;

  // The larger limit leaves room for the upload of 1 MiB and 7 bytes, and the small one is met
  // exactly by a 16-byte body.
  std::size_t body_limit(const ServerRequestHead& head) const override {
    return head.path() == "/small" ? 16 : 2 * 1024 * 1024;
  }
  bool secret_body(const ServerRequestHead& head) const override { return head.path() == "/secret"; }

  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    const auto path = request.head.path();
    if (path == "/held") {
      // Set to a time that never comes, so only cancel() ends the wait. The timer is stored before
      // the promise is fulfilled, so a test that has waited for the promise finds it there.
      held = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
      held_arrived.set_value();
      co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return ServerResponse::text(200, "released");
    }
    if (path == "/echo" || path == "/small") co_return ServerResponse::text(200, request.body);
    if (path == "/secret") {
      // Taken before the wipe, so the answer does not depend on what the wipe leaves of the
      // string.
      const auto size = request.body.size();
      wipe_text(request.body);
      co_return ServerResponse::text(200, std::to_string(size));
    }
    if (path == "/events" && request.head.is_websocket_upgrade()) {
      WebSocketAccept accept;
      for (const auto& offered : offered_subprotocols(request.head.headers)) {
        if (offered == "quarvelline.v1") accept.subprotocol = offered;
      }
      // The socket is a parameter, not a capture, so it lives in the coroutine's own frame for the
      // whole session.
      accept.session = [](WebSocket ws) -> asio::awaitable<void> {
        if (!co_await ws.send_text(R"({"type":"welcome"})")) co_return;
        for (;;) {
          auto message = co_await ws.read();
          // A failed read and a close from the peer both end the session, and returning lets go of
          // the socket.
          if (!message || message->kind == WebSocketMessage::Kind::close) co_return;
          if (!co_await ws.send_text(message->data)) co_return;
        }
      };
      co_return accept;
    }
    co_return ServerResponse::text(404, "");
  }

 private:
  asio::any_io_executor ex_;
};

// The Python client as a child process whose output is read line by line.
class Client {
 public:
  // Starts the client with its standard output on a pipe. If the pipe or the process cannot be
  // made, the object still works: succeeded() is then false.
  explicit Client(std::vector<std::string> args) {
    std::vector<std::string> all = {QV_PYTHON, std::string(QV_SOURCE_DIR) + "/testing/e2e/tests/support/h2_client.py"};
    all.insert(all.end(), args.begin(), args.end());
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the copy made as its descriptor
    // 1 below.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // The pointers refer into the strings of `all`, which must stay unchanged until the process
    // has been spawned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so QV_PYTHON has to be a path to the interpreter.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's own write end is closed by now; were it still open, reading would never come to
    // the end of the output.
    out_ = ::fdopen(fds[0], "r");
  }
  // The pipe is closed before the wait, so a child still writing fails at its write instead of
  // blocking on a full pipe while this waits for it. After succeeded() both members are reset and
  // nothing is left to do here.
  ~Client() {
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next line (without its end), or empty at the end of the output.
  std::string line() {
    std::string text;
    if (out_ == nullptr) return text;
    // Blocks until the child ends a line or its output. c is an int so that EOF stays distinct
    // from every byte value.
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
    return text;
  }
  // Blocks until the child has closed its output, so it suits only a client that ends by itself.
  std::string rest() {
    std::string text;
    if (out_ == nullptr) return text;
    for (int c; (c = std::fgetc(out_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }
  // Exit status 0.
  bool succeeded() {
    // Closes the output and then reaps the child, so it comes after the last line has been read.
    // The process is forgotten afterwards, and a second call returns false.
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    int status = 0;
    const bool ok = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// Runs the client to its end and parses all it printed as one JSON value. It uses EXPECT because
// ASSERT works only in functions that return nothing; after a failure the caller gets a default
// value.
json::Value client_json(std::vector<std::string> args) {
  Client client(std::move(args));
  const auto text = client.rest();
  EXPECT_TRUE(client.succeeded()) << text;
  auto parsed = json::parse_value(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// A server on its own thread.
struct Served {
  // Declared first, because the service is built from its executor, and destroyed last, after all
  // that uses it.
  asio::io_context io;
  std::shared_ptr<Service> service = std::make_shared<Service>(io.get_executor());
  std::optional<HttpServer> server;
  std::future<void> ran;
  std::vector<std::thread> threads;  // several, so that each connection's strand matters
  std::string port;

  // A failed bind leaves `server` empty and starts no thread, so each test checks s.server before
  // going on.
  explicit Served(HttpServerSettings settings = {}) {
    auto bound = HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, service, settings);
    EXPECT_TRUE(bound) << bound.error().message();
    if (!bound) return;
    server = *bound;
    // Port 0 in the bind lets the system pick a free port, so the real one is read back for the
    // clients.
    port = std::to_string(server->local_endpoints().at(0).port());
    ran = asio::co_spawn(io, server->run(), asio::use_future);
    // The threads start after run() is spawned: an io_context without work would let io.run()
    // return at once.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Stopping the server ends its work, which lets io.run() return on every thread. The joins come
  // before any member is destroyed.
  ~Served() {
    if (server) server->stop_now();
    for (auto& t : threads) t.join();
  }
};

// Sends the same cases over HTTP/2 and then over HTTP/1.1 to one server, and expects equal
// statuses and bodies.
TEST(H2ServerTest, AnswersAsHttp11UnderTheSameLimits) {
  Served s;
  ASSERT_TRUE(s.server);
  const std::string big(1024 * 1024 + 7, 'x');  // past every window: the upload needs window updates
  struct Case {
    std::string method, path, body;
    int status;
  };
  // The two /small bodies are 16 and 17 bytes long, so one sits at the limit and the next is the
  // first size refused.
  const std::vector<Case> cases = {
      {"GET", "/echo", "", 200},
      {"POST", "/echo", big, 200},
      {"POST", "/small", "sixteen bytes ok", 200},
      {"POST", "/small", "seventeen bytes!!", 413},
      {"GET", "/nothing", "", 404},
  };
  json::Array requests;
  for (const auto& c : cases) {
    json::Object one;
    one.set("method", json::Value(c.method));
    one.set("path", json::Value(c.path));
    // Long bodies as a repeated letter: a program's argument holds at most 128 KiB.
    const bool repeated = c.body.size() > 1024;
    // The large case travels as the letter "x" with a repeat count of 1048583, and the client
    // builds the body from that.
    one.set("body", json::Value(repeated ? c.body.substr(0, 1) : c.body));
    if (repeated) one.set("repeat", json::Value(c.body.size()));
    requests.emplace_back(std::move(one));
  }
  const auto answer = client_json({s.port, "requests", json::dump(json::Value(std::move(requests)))});
  const auto* answers = answer.find("answers");
  ASSERT_TRUE(answers != nullptr && answers->is_array());
  ASSERT_EQ(answers->as_array().size(), cases.size());

  auto client = *HttpClient::create(s.io.get_executor(), HttpClientSettings{.timeout = 10s});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path + " with " + std::to_string(c.body.size()) + " bytes");
    const auto& got = answers->as_array()[i];
    EXPECT_EQ(*got.find("status"), json::Value(c.status));
    HttpRequest request;
    request.method = c.method;
    request.url = "http://127.0.0.1:" + s.port + c.path;
    request.body = c.body;
    // get() blocks the test's own thread, which is not one of those running the io_context, so the
    // request can still proceed.
    auto http11 = asio::co_spawn(s.io, client.send(request), asio::use_future).get();
    ASSERT_TRUE(http11) << http11.error().message();
    EXPECT_EQ(http11->status, c.status);
    // Refusals are compared as well, so the 413 and 404 answers must have the same body under both
    // protocols.
    EXPECT_EQ(got.find("body")->as_string(), http11->body);
  }
}

TEST(H2ServerTest, NoReadBufferHoldsASecretBodyOnceItIsTaken) {
  const std::string key = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
  struct Case {
    std::string path;
    bool secret;
  };
  // /echo, a plain body, is the measure: its bytes stay in the read buffer as they came.
  const Case cases[] = {{"/echo", false}, {"/secret", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // These are declared before the server so they outlive its threads, which call the hook. The
    // mutex is needed because several of those threads may do so.
    std::mutex mutex;
    std::size_t batches = 0;
    std::size_t holding_key = 0;
    HttpServerSettings settings;
    settings.inspect_read_buffer = [&](std::string_view buffer) {
      std::lock_guard lock(mutex);
      ++batches;
      if (buffer.find(key) != std::string_view::npos) ++holding_key;
    };
    Served s(settings);
    ASSERT_TRUE(s.server);
    json::Object one;
    one.set("method", json::Value("PUT"));
    one.set("path", json::Value(c.path));
    one.set("body", json::Value(key));
    const auto answer =
        client_json({s.port, "requests", json::dump(json::Value(json::Array{json::Value(std::move(one))}))});
    const auto* answers = answer.find("answers");
    ASSERT_TRUE(answers != nullptr && answers->is_array() && answers->as_array().size() == 1) << json::dump(answer);
    EXPECT_EQ(*answers->as_array()[0].find("status"), json::Value(200));
    EXPECT_EQ(answers->as_array()[0].find("body")->as_string(), c.secret ? std::to_string(key.size()) : key);
    std::lock_guard lock(mutex);
    // Shows that the hook ran at all. Without it, and without the /echo case that does find the
    // key, a count of 0 for /secret would prove nothing.
    EXPECT_GT(batches, 0u);
    if (c.secret) {
      EXPECT_EQ(holding_key, 0u);
    } else {
      EXPECT_GT(holding_key, 0u);
    }
  }
}

TEST(H2ServerTest, OpensAWebSocketOverExtendedConnect) {
  Served s;
  ASSERT_TRUE(s.server);
  const auto opened = client_json({s.port, "events", "", R"({"path":"/events","commands":[{"n":1},{"n":2}]})"});
  // RFC 8441 lets a client use extended CONNECT only after the server has announced this setting
  // with the value 1.
  EXPECT_EQ(*opened.find("connect_protocol"), json::Value(1));
  ASSERT_EQ(*opened.find("status"), json::Value(200));
  const auto& messages = opened.find("messages")->as_array();
  // One greeting and one echo for each of the two commands, in the order they were sent.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(json::dump(messages[0]), R"({"type":"welcome"})");
  EXPECT_EQ(json::dump(messages[1]), R"({"n":1})");
  EXPECT_EQ(json::dump(messages[2]), R"({"n":2})");
  // 1000 is the code of a normal closure.
  EXPECT_EQ(*opened.find("close"), json::Value(1000));
  EXPECT_EQ(*opened.find("ended"), json::Value(true));
}

// The client prints a line at each stage, and the test reads them in turn, so each step below
// happens at a known point of the exchange.
TEST(H2ServerTest, GracefulStopAnnouncesTheEndAndFinishesTheOpenStream) {
  Served s;
  ASSERT_TRUE(s.server);
  Client client({s.port, "graceful", "/held"});
  EXPECT_EQ(client.line(), "sent");
  // The stop must find the stream open, so it waits until the handler has the request.
  s.service->held_arrived.get_future().wait();
  s.server->begin_graceful_stop();
  // GOAWAY names the open stream as the last one served, with no error.
  EXPECT_EQ(client.line(), "goaway 1 0");
  // The handler answers only after this. The answer therefore comes after the GOAWAY, which shows
  // that the stream outlived the start of the stop.
  asio::post(s.io, [&] { s.service->held->cancel(); });
  EXPECT_EQ(client.line(), "answer 200 released");
  EXPECT_EQ(client.line(), "closed");
  EXPECT_TRUE(client.succeeded());
  s.ran.get();  // the server ends once its last connection has
}

}  // namespace
}  // namespace qv::net

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::async {
class Runtime;
}  // namespace qv::async

namespace qv::gui::automation {

// The desktop shell's automation hook, built only into the shell's test programs: a Unix
// socket that only processes of the shell's own user may use. A client writes one JSON object
// a line and gets one JSON object a line back, in any order, matched by the "id" it gave:
//
//   {"id": 1, "command": "evaluate", "script": "return document.title;"}
//   {"id": 1, "ok": true, "value": "Quarvelline"}
//   {"id": 2, "ok": false, "error": "..."}
//
// Commands:
//   evaluate {script}                   the body of an async function run in the page; its value
//                                       (awaited, as JSON) is the answer
//   wait {condition, timeout_ms}        an expression evaluated in the page whenever it changes
//                                       until it is truthy; that value is the answer, or the
//                                       wait fails after timeout_ms
//   snapshot {path}                     the visible part of the web view as a PNG written to
//                                       path (absolute); the answer is {width, height, bytes}
//   trust_certificate {host, pem}       the web view accepts this server certificate for host

struct Evaluate {
  std::string script;
};
struct Wait {
  std::string condition;
  std::uint32_t timeout_ms = 0;
};
struct Snapshot {
  std::filesystem::path path;
};
struct TrustCertificate {
  std::string host;
  std::string pem;
};
using Command = std::variant<Evaluate, Wait, Snapshot, TrustCertificate>;

struct Request {
  json::Value id;  // echoed in the answer (null when the request gave none)
  Command command;
};

// Limits of one request line, its script texts and the answers.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxScriptBytes = 256 * 1024;
inline constexpr std::size_t kMaxPemBytes = 64 * 1024;
inline constexpr std::uint32_t kMaxWaitMs = 10 * 60 * 1000;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// One request line read into a command; the error says what is wrong with it.
Result<Request> parse_request(std::string_view line);
// The answer lines.
std::string answer_line(const json::Value& id, const json::Value& value);
std::string failure_line(const json::Value& id, std::string_view message);

// Settles one request: called once, from any thread, with the value or the failure.
using Answer = std::function<void(Result<json::Value>)>;
// Runs a request (on a thread of the server's runtime; it must not block: hand the work on and
// answer later).
using Handler = std::function<void(Request, Answer)>;

class Server {
 public:
  // Listens on `socket_path` (an absolute path of at most 107 bytes; a socket left there by an
  // earlier run is replaced, anything else refused) with the socket readable by its owner only.
  // Its connections are served as tasks of `runtime`, which must outlive the server.
  static Result<std::unique_ptr<Server>> start(const std::filesystem::path& socket_path, Handler handler,
                                               async::Runtime& runtime);
  // Closes the socket and the connections and waits for their tasks (not on a thread of the
  // runtime).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& path() const;

  // Connections served at once; the next one is told so and closed.
  static constexpr std::size_t kMaxConnections = 8;
  // Requests of one connection being run at once; past this the server reads no more of it
  // until an answer has gone out.
  static constexpr std::size_t kMaxPending = 16;

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv::gui::automation

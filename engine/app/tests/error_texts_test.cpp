// Every kind of the errors that read their sentences from a table, made through its public
// constructors: the texts each shows (its message and, where it has them, its debug form and the
// words it hands out) are held here as the callers, the logs and the API's clients see them.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/auth/rejection.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/wait_error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/execution_context_error.h"
#include "quarvelline/engine/core/config/config.h"
#include "quarvelline/engine/core/config/logging.h"
#include "quarvelline/engine/core/config/server.h"
#include "quarvelline/engine/core/plugins/build.h"
#include "quarvelline/engine/core/runner/controller/controller_error.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/engine/core/state/application_error.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/plugin/library.h"
#include "quarvelline/engine/quant/algorithm/plugin/store.h"
#include "quarvelline/engine/quant/data/adapter_error.h"
#include "quarvelline/engine/quant/remote/remote_client.h"
#include "quarvelline/sdk/abi/frame.h"
#include "quarvelline/sdk/quant/algorithm_error.h"
#include "quarvelline/sdk/quant/balance_error.h"
#include "quarvelline/sdk/quant/indicators/indicator_error.h"

namespace qv::engine::app {
namespace {

using auth::AuthRejection;
using core::broker::ExecutionContextError;
using core::config::ConfigError;
using core::config::InstalledPortError;
using core::config::LogInitError;
using core::config::ServerConfigError;
using core::plugins::PluginBuildError;
using core::runner::controller::RunnerControllerError;
using core::runner::records::RunnerError;
using core::state::ApplicationError;
using quant::algorithm::AlgorithmFactoryError;
using quant::algorithm::plugin::PluginLibraryError;
using quant::algorithm::plugin::PluginStoreError;
using quant::data::AdapterError;
using quant::remote::RemoteCallError;
using quant::remote::RpcError;
using sdk::abi::FrameError;
using sdk::quant::AlgorithmError;
using sdk::quant::BalanceError;

// Read at compile time, so the text has to parse for this file to build. The same id serves as
// asset, ticker and runner id, and the expected texts repeat it literally.
constexpr Uuid kId = *Uuid::read("5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c");
// Kept different from kId, so an algorithm error that showed some other id would not match its
// expected text.
constexpr sdk::quant::algorithm::AlgorithmId kAlgorithm = "3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f";

// Appends "name=value" for an accessor that gives a non-empty text or a number.
void add(std::string& out, std::string_view name, const auto& value) {
  // The value is first turned into text by its type and then judged as text, so a single test
  // below covers strings, paths and numbers alike.
  std::string text;
  // Covers std::string, std::string_view and C strings, whichever the accessor returns.
  if constexpr (std::convertible_to<decltype(value), std::string_view>) {
    text = std::string(std::string_view(value));
  } else if constexpr (std::same_as<std::decay_t<decltype(value)>, std::filesystem::path>) {
    // A path does not convert to std::string_view, so it needs a branch of its own.
    text = value.string();
  } else {
    text = fmt::format("{}", value);
  }
  // An accessor with nothing to say for a given kind of error returns an empty text or zero, and
  // leaving it out keeps the expected strings short. The price is that a real zero is invisible:
  // an expected string without a part means that the accessor is absent, empty or zero. A text
  // that is exactly "0" is dropped as well.
  if (text.empty() || text == "0") return;
  // For lagged(7) this appends " | missed=7" to the message.
  out += fmt::format(" | {}={}", name, text);
}

// The message, then every text accessor the error has.
template <class E>
std::string texts(const E& e) {
  // The message is the one accessor an error type must have. For the others the requires checks
  // are resolved at compile time for each E, so a type without an accessor skips that line instead
  // of failing to build. The order of the lines below is the order of the parts in the expected
  // strings, so moving one breaks those strings. An accessor that is not listed here is not
  // tested, so a new one on an error type needs its own line.
  std::string out = std::string(e.message());
  if constexpr (requires { e.debug(); }) add(out, "debug", e.debug());
  if constexpr (requires { e.diagnostic(); }) add(out, "diagnostic", e.diagnostic());
  if constexpr (requires { e.debug_name(); }) add(out, "debug_name", e.debug_name());
  if constexpr (requires { e.code(); }) add(out, "code", e.code());
  if constexpr (requires { e.detail(); }) add(out, "detail", e.detail());
  // A number here, as with the 401 of most access refusals, goes through the formatting branch of
  // add.
  if constexpr (requires { e.status(); }) add(out, "status", e.status());
  if constexpr (requires { e.text(); }) add(out, "text", e.text());
  if constexpr (requires { e.subject(); }) add(out, "subject", e.subject());
  if constexpr (requires { e.reason(); }) add(out, "reason", e.reason());
  if constexpr (requires { e.log(); }) add(out, "log", e.log());
  if constexpr (requires { e.path(); }) add(out, "path", e.path());
  // Signed values keep their sign: a plugin call that failed with -3 shows "number=-3".
  if constexpr (requires { e.number(); }) add(out, "number", e.number());
  if constexpr (requires { e.missed(); }) add(out, "missed", e.missed());
  if constexpr (requires { e.folder(); }) add(out, "folder", e.folder());
  // The cast turns the enumerator into a number that can be formatted. Its value is therefore part
  // of the expected texts, and reordering FileErrorKind would change them. The not_found row shows
  // no file_kind because its value is zero and add drops it, while invalid_data shows file_kind=1.
  if constexpr (requires { e.file_error_kind(); }) add(out, "file_kind", static_cast<int>(e.file_error_kind()));
  return out;
}

// One row of a table. The text in got is owned, because texts builds it from a temporary error
// that is gone once the row is made. The views in name and want refer to string literals, which
// live as long as the program.
struct Case {
  std::string_view name;
  std::string got;
  std::string_view want;
};

// The caller builds the whole vector first, so the texts are all made before the first comparison.
// EXPECT_EQ does not stop the loop, so one run reports each row that differs, and the trace gives
// its name.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A shared cause for the errors that wrap a RunnerError. Its message, "IO Error: disk full", is
// what must reappear inside the create, update, prepare and resume failures.
RunnerError io_failure() { return RunnerError::io("disk full"); }

// The message is "unauthorized: " followed by the detail, except for anonymous_token and
// internal_error, whose message is the detail alone. The status is 401 except for
// key_source_unavailable with 503 and internal_error with 500. The unavailable key source still
// has the "unauthorized: " prefix, so the prefix does not tell a caller which status was sent.
TEST(ErrorTextsTest, AccessRefusals) {
  // The code is not always the constructor's name. missing_key_id shares malformed_token with the
  // badly formed token and differs from it only in its detail, and issuer_mismatch answers with
  // invalid_issuer. That constructor takes the token's issuer first and the trusted one second;
  // swapped, the sentence would blame the wrong side.
  check({
      {"missing_token", texts(AuthRejection::missing_token()),
       "unauthorized: the request carries no Authorization header | code=missing_token | detail=the request carries no Authorization header | status=401"},
      {"not_bearer", texts(AuthRejection::not_bearer()),
       "unauthorized: the Authorization header is not a Bearer token | code=not_bearer | detail=the Authorization header is not a Bearer token | status=401"},
      {"malformed_token", texts(AuthRejection::malformed_token("bad base64")),
       "unauthorized: the token is not a well-formed JWT: bad base64 | code=malformed_token | detail=the token is not a well-formed JWT: bad base64 | status=401"},
      {"missing_key_id", texts(AuthRejection::missing_key_id()),
       "unauthorized: the token header names no signing key | code=malformed_token | detail=the token header names no signing key | status=401"},
      {"wrong_algorithm", texts(AuthRejection::wrong_algorithm()),
       "unauthorized: the token is not signed with an algorithm this service accepts | code=wrong_algorithm | detail=the token is not signed with an algorithm this service accepts | status=401"},
      {"unknown_key", texts(AuthRejection::unknown_key()),
       "unauthorized: the token is signed with a key the provider does not publish | code=unknown_key | detail=the token is signed with a key the provider does not publish | status=401"},
      {"invalid_signature", texts(AuthRejection::invalid_signature()),
       "unauthorized: the token's signature does not verify | code=invalid_signature | detail=the token's signature does not verify | status=401"},
      {"expired_token", texts(AuthRejection::expired_token()),
       "unauthorized: the token has expired | code=expired_token | detail=the token has expired | status=401"},
      {"issuer_mismatch", texts(AuthRejection::issuer_mismatch("https://a", "https://b")),
       "unauthorized: the token was issued by https://a, and this service trusts https://b | code=invalid_issuer | detail=the token was issued by https://a, and this service trusts https://b | status=401"},
      {"wrong_token_use", texts(AuthRejection::wrong_token_use("id")),
       "unauthorized: this is a id token; only an access token is accepted | code=wrong_token_use | detail=this is a id token; only an access token is accepted | status=401"},
      {"unknown_client", texts(AuthRejection::unknown_client()),
       "unauthorized: the token was issued to an app client this service does not accept | code=unknown_client | detail=the token was issued to an app client this service does not accept | status=401"},
      {"invalid_token", texts(AuthRejection::invalid_token("audience")),
       "unauthorized: the token is not acceptable: audience | code=invalid_token | detail=the token is not acceptable: audience | status=401"},
      {"key_source_unavailable", texts(AuthRejection::key_source_unavailable("timed out")),
       "unauthorized: the provider's signing keys are unavailable: timed out | code=key_source_unavailable | detail=the provider's signing keys are unavailable: timed out | status=503"},
      {"anonymous_token", texts(AuthRejection::anonymous_token()),
       "the token carries no subject | code=anonymous_token | detail=the token carries no subject | status=401"},
      {"internal_error", texts(AuthRejection::internal_error()),
       "the caller is missing from the request extensions | code=internal_error | detail=the caller is missing from the request extensions | status=500"},
  });
}

// Waiting on a channel and joining a task fail with separate types, and each has its own sentence
// for a cancelled wait: "wait cancelled" for the channel and "wait for the task was cancelled" for
// the join. The latter also differs from "task was cancelled", where it is the task that was
// cancelled and not the wait for it.
TEST(ErrorTextsTest, WaitsAndJoins) {
  // Only the lagged row carries a number. The other waits come from the same type, so their missed
  // count is zero and add leaves it out.
  check({
      {"closed", texts(async::WaitError::closed()), "channel closed"},
      {"cancelled", texts(async::WaitError::cancelled()), "wait cancelled"},
      {"timed_out", texts(async::WaitError::timed_out()), "wait timed out"},
      {"lagged", texts(async::WaitError::lagged(7)), "receiver lagged behind by 7 events | missed=7"},
      {"empty", texts(async::WaitError::empty()), "channel empty"},
      {"full", texts(async::WaitError::full()), "channel full"},
      {"join failed", texts(async::JoinError::failed("boom")), "task failed: boom"},
      {"join cancelled", texts(async::JoinError::cancelled()), "task was cancelled"},
      {"join wait_cancelled", texts(async::JoinError::wait_cancelled()), "wait for the task was cancelled"},
  });
}

// An ExecutionContextError gives its text in three forms. The message puts a readable prefix
// before it, detail is the text alone, and debug wraps it in a kind name with quotes escaped: late
// "candle" becomes UpdateError("late \"candle\""). Prefix and kind name need not agree, as with
// "Balance error" and HoldingError, or "Background task error" and JoinError. Amounts print
// without padding, so 10 stays "10" beside 10.5; the needed amount is passed first and the
// available one second.
TEST(ErrorTextsTest, BrokerAndRunners) {
  // A run id that differs from kId, so an error about a run cannot pass by showing a runner's id.
  const Uuid run = *Uuid::read("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // For a RunnerError, text leaves out the prefix that the message adds, and diagnostic is the
  // kind name around the quoted text. Cancelled and paused have no text, so their diagnostic is
  // the bare name. Wrapped errors pass on their whole message: the controller's prepare_failed
  // starts from "IO Error: disk full", puts the runner's id before it, then "Invalid operation: ",
  // then its own prefix. Where a controller error is about an id, text is that id alone, even when
  // the message has it mid-sentence, as in live_not_pausable.
  check({
      {"initialization", texts(ExecutionContextError::initialization("no quote")),
       "Initialization error: no quote | debug=InitializationError(\"no quote\") | detail=no quote"},
      {"update", texts(ExecutionContextError::update("late \"candle\"")),
       "Update error: late \"candle\" | debug=UpdateError(\"late \\\"candle\\\"\") | detail=late \"candle\""},
      {"execution", texts(ExecutionContextError::execution("refused")),
       "Execution error: refused | debug=ExecutionError(\"refused\") | detail=refused"},
      {"unknown_asset", texts(ExecutionContextError::unknown_asset(kId)),
       "Unknown AssetId: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | debug=UnknownAssetId(\"5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c\") | detail=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"unknown_ticker", texts(ExecutionContextError::unknown_ticker(kId)),
       "Unknown TickerId: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | debug=UnknownTickerId(\"5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c\") | detail=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"holding", texts(ExecutionContextError::holding(BalanceError::insufficient_free(10.5, 10))),
       "Balance error: insufficient free collateral: needed 10.5, have 10 | debug=HoldingError(\"insufficient free collateral: needed 10.5, have 10\") | detail=insufficient free collateral: needed 10.5, have 10"},
      {"io", texts(ExecutionContextError::io("disk")), "IO Error: disk | debug=IoError(\"disk\") | detail=disk"},
      {"catalog", texts(ExecutionContextError::catalog("no venue")),
       "Catalog error: no venue | debug=CatalogError(\"no venue\") | detail=no venue"},
      {"serialization", texts(ExecutionContextError::serialization("bad state")),
       "Serialization error: bad state | debug=SerializationError(\"bad state\") | detail=bad state"},
      {"join", texts(ExecutionContextError::join("panicked")),
       "Background task error: panicked | debug=JoinError(\"panicked\") | detail=panicked"},
      {"balance free", texts(BalanceError::insufficient_free(10.5, 10)),
       "insufficient free collateral: needed 10.5, have 10"},
      {"balance frozen", texts(BalanceError::insufficient_frozen(1, 0.25)),
       "insufficient frozen collateral: needed 1, have 0.25"},
      {"balance amount", texts(BalanceError::invalid_amount(-1)), "amount is not a usable quantity: -1"},

      {"algorithm", texts(RunnerError::algorithm(AlgorithmError::not_found("sma_cross"))),
       "Algorithm Error: Algorithm Not Found: sma_cross | diagnostic=AlgorithmError(\"Algorithm Not Found: sma_cross\") | text=Algorithm Not Found: sma_cross"},
      {"algorithm_factory", texts(RunnerError::algorithm_factory("not registered")),
       "Algorithm Factory Error: not registered | diagnostic=AlgorithmFactoryError(\"not registered\") | text=not registered"},
      {"validation", texts(RunnerError::validation("No algorithms added to the runner.")),
       "Runner Validation Error: No algorithms added to the runner. | diagnostic=ValidationError(\"No algorithms added to the runner.\") | text=No algorithms added to the runner."},
      {"broker_adapter", texts(RunnerError::broker_adapter("Execution error: x")),
       "Broker Adapter Error: Execution error: x | diagnostic=BrokerAdapterError(\"Execution error: x\") | text=Execution error: x"},
      {"io", texts(io_failure()), "IO Error: disk full | diagnostic=IOError(\"disk full\") | text=disk full"},
      {"not_found", texts(RunnerError::not_found("no run")),
       "Not Found: no run | diagnostic=NotFound(\"no run\") | text=no run"},
      {"data", texts(RunnerError::data("gap")), "Data Error: gap | diagnostic=DataError(\"gap\") | text=gap"},
      {"catalog", texts(RunnerError::catalog("no ticker")),
       "Catalog Error: no ticker | diagnostic=CatalogError(\"no ticker\") | text=no ticker"},
      {"data_adapter", texts(RunnerError::data_adapter("Adapter Read Error: x")),
       "Data Adapter Error: Adapter Read Error: x | diagnostic=DataAdapterError(\"Adapter Read Error: x\") | text=Adapter Read Error: x"},
      {"cancelled", texts(RunnerError::cancelled()), "Run was cancelled | diagnostic=Cancelled"},
      {"paused", texts(RunnerError::paused()), "Run was paused | diagnostic=Paused"},
      {"kind name", std::string(RunnerError::kind_name(RunnerError::Kind::DataAdapterError)), "DataAdapterError"},

      {"create_failed", texts(RunnerControllerError::create_failed(io_failure())),
       "Failed to create runner: IO Error: disk full | text=IO Error: disk full"},
      {"update_failed", texts(RunnerControllerError::update_failed(io_failure())),
       "Failed to update runner: IO Error: disk full | text=IO Error: disk full"},
      {"delete_file_failed", texts(RunnerControllerError::delete_file_failed("busy")),
       "Failed to delete runner file: busy | text=busy"},
      {"runner_not_found", texts(RunnerControllerError::runner_not_found(kId)),
       "Runner not found with ID: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"prepare_failed", texts(RunnerControllerError::prepare_failed(kId, io_failure())),
       "Failed to get execution context for runner: Invalid operation: Failed to get execution context for runner 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c: IO Error: disk full | text=Invalid operation: Failed to get execution context for runner 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c: IO Error: disk full"},
      {"already_running", texts(RunnerControllerError::already_running(kId)),
       "Runner is already running: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"no_run_in_progress", texts(RunnerControllerError::no_run_in_progress(run)),
       "No run in progress with ID: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d | text=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"no_stored_run", texts(RunnerControllerError::no_stored_run(run)),
       "No stored run with ID: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d | text=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"run_in_progress", texts(RunnerControllerError::run_in_progress(run)),
       "Run is still in progress: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d | text=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"live_not_pausable", texts(RunnerControllerError::live_not_pausable(kId)),
       "Runner 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c is live: a live run is stopped, never paused | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"delete_run_failed", texts(RunnerControllerError::delete_run_failed("busy")),
       "Failed to delete run directory: busy | text=busy"},
      {"runner_not_running", texts(RunnerControllerError::runner_not_running(kId)),
       "Runner has no run in progress: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"runner_paused", texts(RunnerControllerError::runner_paused(kId)),
       "Runner is paused: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"no_paused_run", texts(RunnerControllerError::no_paused_run(kId)),
       "Runner has no paused run: 5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c | text=5c1e0a3b-7d2f-4e6a-9b8c-0d1e2f3a4b5c"},
      {"resume_failed", texts(RunnerControllerError::resume_failed(io_failure())),
       "Failed to resume run: IO Error: disk full | text=IO Error: disk full"},
  });
}

// ApplicationError has a debug_name, which is the kind without its text, unlike the debug and
// diagnostic forms of the other errors. Spelling matters across types: here it is "IO error",
// while the broker and runner errors say "IO Error", so the texts cannot be merged without
// changing what readers see.
TEST(ErrorTextsTest, ApplicationAndConfiguration) {
  // Only its name is used: the errors are built directly, so no such file has to exist on the test
  // machine.
  const std::filesystem::path port_file = "/etc/quarvelline/engine/Port";
  // A refused port is quoted exactly as it was given, so the spaces around " 70000 " stay visible;
  // the number itself is over the limit of 65535. Wrapped as an installation error, an invalid
  // port reports file_kind=1, the same kind as a configuration file with invalid data. Both log
  // errors return the folder, even when it was the file in it that could not be opened.
  check({
      {"config", texts(ApplicationError::config("bad file")),
       "Configuration error: bad file | debug_name=Config | detail=bad file"},
      {"io", texts(ApplicationError::io("disk")), "IO error: disk | debug_name=Io | detail=disk"},
      {"invalid_operation", texts(ApplicationError::invalid_operation("no")),
       "Invalid operation: no | debug_name=InvalidOperation | detail=no"},
      {"runner", texts(ApplicationError::runner("lost")), "Runner error: lost | debug_name=Runner | detail=lost"},
      {"repository", texts(ApplicationError::repository("gone")),
       "Repository error: gone | debug_name=Repository | detail=gone"},
      {"server", texts(ApplicationError::server("bind")), "Server error: bind | debug_name=Server | detail=bind"},

      {"invalid_port", texts(InstalledPortError::invalid_port(port_file, " 70000 ")),
       "/etc/quarvelline/engine/Port is \" 70000 \", which is not a port number from 1 to 65535"},
      {"unreadable", texts(InstalledPortError::unreadable(port_file, "Permission denied")),
       "/etc/quarvelline/engine/Port cannot be read: Permission denied"},
      {"file not_found", texts(ConfigError::file_error(ConfigError::FileErrorKind::not_found, "no config.yaml")),
       "Configuration file error: no config.yaml"},
      {"file invalid_data",
       texts(ConfigError::file_error(ConfigError::FileErrorKind::invalid_data, "invalid type: found string")),
       "Configuration file error: invalid type: found string | file_kind=1"},
      {"installation", texts(ConfigError::installation(InstalledPortError::invalid_port(port_file, "x"))),
       "Installation error: /etc/quarvelline/engine/Port is \"x\", which is not a port number from 1 to 65535 | file_kind=1"},
      {"create directory", texts(LogInitError(LogInitError::Kind::CreateDirectory, "/var/log/qv", "denied")),
       "the log directory /var/log/qv could not be created: denied | folder=/var/log/qv"},
      {"open file", texts(LogInitError(LogInitError::Kind::OpenFile, "/var/log/qv", "denied")),
       "the log file in /var/log/qv could not be opened: denied | folder=/var/log/qv"},
      {"empty_hosts", texts(ServerConfigError::empty_hosts()),
       "server.hosts is empty, so the engine would listen on nothing"},
      {"not_an_ip_address", texts(ServerConfigError::not_an_ip_address("localhost:80", "invalid IP address syntax")),
       "server.hosts entry \"localhost:80\" is not an IP address (invalid IP address syntax) \u2014 write 127.0.0.1 or ::1, not a hostname"},
      {"not_loopback", texts(ServerConfigError::not_loopback("10.0.0.1")),
       "server.hosts entry 10.0.0.1 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
      {"allowed origin", texts(core::config::AllowedOriginError{"http://x/y", "a path"}),
       "server.allowed_origins entry \"http://x/y\" is not an origin (a path); write scheme://host or scheme://host:port, for example http://localhost:5173"},
  });
}

// An AlgorithmFactoryError has two debug shapes. Kinds with an id alone, or an id and a message,
// look like a call, as in CreationFailed(id, "..."), and those with named fields look like
// NotLoaded { id: ..., name: "..." }. Ids stand bare while texts are quoted and escaped. An
// indicator error turned into an AlgorithmError gets the validation prefix, and its own message
// becomes the text.
TEST(ErrorTextsTest, StrategiesAndPlugIns) {
  // In a PluginLibraryError, subject is the library's path while the library is being opened and
  // the algorithm's name once calls are made. Detail is the cause, the missing symbol or the name
  // of the call; for reply_unreadable it is the call, and the cause "short frame" stands only in
  // the message. The "speaks 2" of abi_mismatch is the engine's own ABI version and changes with
  // it. Build errors keep their log out of the message. size_mismatch takes the described size
  // first, 1200, though the sentence names the actual 1000 first.
  check({
      {"not_found", texts(AlgorithmError::not_found("sma_cross")), "Algorithm Not Found: sma_cross | text=sma_cross"},
      {"invalid_parameters", texts(AlgorithmError::invalid_parameters("sma_cross", "fast >= slow")),
       "Invalid Parameters for Algorithm sma_cross: fast >= slow | text=sma_cross | reason=fast >= slow"},
      {"validation_error", texts(AlgorithmError::validation_error("no data source")),
       "Algorithm Validation Error: no data source | text=no data source"},
      {"execution_error", texts(AlgorithmError::execution_error("panicked")),
       "Algorithm Execution Error: panicked | text=panicked"},
      {"from_indicator_error",
       texts(AlgorithmError::from_indicator_error(
           sdk::quant::indicators::IndicatorError{sdk::quant::indicators::IndicatorError::DuplicateName{"fast"}})),
       "Algorithm Validation Error: the indicator declaration names 'fast' more than once | text=the indicator declaration names 'fast' more than once"},

      {"not_registered", texts(AlgorithmFactoryError::not_registered(kAlgorithm)),
       "algorithm with id 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f is not registered | debug=NotRegistered(3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f)"},
      {"not_loaded", texts(AlgorithmFactoryError::not_loaded(kAlgorithm, "Momentum")),
       "algorithm Momentum (3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f) is registered but its library did not load; check the engine's startup log and plugins | debug=NotLoaded { id: 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f, name: \"Momentum\" } | text=Momentum"},
      {"duplicate_registration", texts(AlgorithmFactoryError::duplicate_registration(kAlgorithm)),
       "algorithm with id 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f is already registered | debug=DuplicateRegistration(3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f)"},
      {"definition_mismatch", texts(AlgorithmFactoryError::definition_mismatch(kAlgorithm, "other name")),
       "definition mismatch for algorithm 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f: other name | debug=DefinitionMismatch { id: 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f, reason: \"other name\" } | text=other name"},
      {"creation_failed", texts(AlgorithmFactoryError::creation_failed(kAlgorithm, "bad \"params\"")),
       "failed to create algorithm 3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f: bad \"params\" | debug=CreationFailed(3f2b6d1e-0a4c-4b8e-9d7f-1a2b3c4d5e6f, \"bad \\\"params\\\"\") | text=bad \"params\""},
      {"lock_error", texts(AlgorithmFactoryError::lock_error("poisoned")),
       "Unable to acquire algorithm factory lock: poisoned | debug=LockError(\"poisoned\") | text=poisoned"},
      {"other", texts(AlgorithmFactoryError::other("odd")),
       "unknown algorithm factory error: odd | debug=Other(\"odd\") | text=odd"},

      {"load", texts(PluginLibraryError::load("/p/libx.so", "no such file")),
       "could not load /p/libx.so: no such file | detail=no such file | subject=/p/libx.so"},
      {"missing_export", texts(PluginLibraryError::missing_export("/p/libx.so", "qv_plugin_abi")),
       "/p/libx.so does not export qv_plugin_abi | detail=qv_plugin_abi | subject=/p/libx.so"},
      {"abi_mismatch", texts(PluginLibraryError::abi_mismatch("/p/libx.so", 7)),
       "/p/libx.so was built against ABI version 7, but this engine speaks 2 | subject=/p/libx.so | number=7"},
      {"manifest_unreadable", texts(PluginLibraryError::manifest_unreadable("/p/libx.so", "not JSON")),
       "the manifest of /p/libx.so could not be read: not JSON | detail=not JSON | subject=/p/libx.so"},
      {"no_algorithms", texts(PluginLibraryError::no_algorithms("/p/libx.so")),
       "/p/libx.so publishes no algorithms | subject=/p/libx.so"},
      {"refused", texts(PluginLibraryError::refused("Momentum", "bad period")),
       "Momentum: the plugin refused: bad period | detail=bad period | subject=Momentum"},
      {"panicked", texts(PluginLibraryError::panicked("Momentum", "on_candle")),
       "Momentum: the plugin panicked during on_candle | detail=on_candle | subject=Momentum"},
      {"failed", texts(PluginLibraryError::failed("Momentum", "on_candle", -3)),
       "Momentum: on_candle failed with status -3 | detail=on_candle | subject=Momentum | number=-3"},
      {"reply_unreadable", texts(PluginLibraryError::reply_unreadable("Momentum", "on_candle", "short frame")),
       "Momentum: the plugin's reply to on_candle could not be read: short frame | detail=on_candle | subject=Momentum"},

      {"store read", texts(PluginStoreError::read("/s/plugins.json", "denied")),
       "could not read /s/plugins.json: denied | reason=denied | path=/s/plugins.json"},
      {"store write", texts(PluginStoreError::write("/s/plugins.json", "full")),
       "could not write /s/plugins.json: full | reason=full | path=/s/plugins.json"},
      {"store invalid_name", texts(PluginStoreError::invalid_name("a name holds no '/'")),
       "a name holds no '/' | reason=a name holds no '/'"},

      {"no_manifest", texts(PluginBuildError::no_manifest("/src/momentum")),
       "/src/momentum has no Cargo.toml; only a Rust project can be linked | subject=/src/momentum"},
      {"could_not_start", texts(PluginBuildError::could_not_start("cargo: not found")),
       "the build command could not be started: cargo: not found | subject=cargo: not found"},
      {"build failed", texts(PluginBuildError::failed("exit status 101", "error[E0425]")),
       "the build ended with exit status 101 | subject=exit status 101 | log=error[E0425]"},
      {"timed_out", texts(PluginBuildError::timed_out(std::chrono::seconds(600), "--- log ---")),
       "the build was still running after 600 seconds and was killed | subject=600 | log=--- log ---"},
      {"nothing_at", texts(PluginBuildError::nothing_at("/src/momentum/target/release/libm.so")),
       "the build succeeded but left nothing at /src/momentum/target/release/libm.so | subject=/src/momentum/target/release/libm.so"},
      {"build other", texts(PluginBuildError::other("odd")), "odd | subject=odd"},

      {"unknown_tag", texts(FrameError::unknown_tag("side", 2)), "unknown side tag 2"},
      {"bad_timestamp", texts(FrameError::bad_timestamp(-5)), "timestamp -5 is not a representable instant"},
      {"missing_price", texts(FrameError::missing_price("stop-limit")),
       "a stop-limit order needs a price this record does not carry"},
      {"size_mismatch", texts(FrameError::size_mismatch(1200, 1000)),
       "payload is 1000 bytes, but its header describes 1200"},
      {"misaligned", texts(FrameError::misaligned()),
       "buffer is not 8-aligned, so its records cannot be read in place"},
  });
}

// The prefix of a RemoteCallError tells the kinds apart, except for rpc, which shows the remote
// side's own code and message as "-32601: Method not found" and has no separate text part.
TEST(ErrorTextsTest, DataAdaptersAndRemoteCalls) {
  // The wait is given in milliseconds and printed in the unit that reads best: 2500 becomes "2.5s"
  // and 250 stays "250ms". Neither row has a text part, so the duration can be read from the
  // message alone.
  check({
      {"initialization", texts(AdapterError::initialization("no files")),
       "Adapter Initialization Error: no files | text=no files"},
      {"read", texts(AdapterError::read("torn part")), "Adapter Read Error: torn part | text=torn part"},

      {"transport", texts(RemoteCallError::transport("the connection closed")),
       "transport: the connection closed | text=the connection closed"},
      {"no_reply seconds", texts(RemoteCallError::no_reply(std::chrono::milliseconds(2500))), "no reply within 2.5s"},
      {"no_reply milliseconds", texts(RemoteCallError::no_reply(std::chrono::milliseconds(250))),
       "no reply within 250ms"},
      {"protocol", texts(RemoteCallError::protocol("a reply to 3 while waiting for #2")),
       "protocol: a reply to 3 while waiting for #2 | text=a reply to 3 while waiting for #2"},
      {"rpc", texts(RemoteCallError::rpc(RpcError{-32601, "Method not found", {}})), "-32601: Method not found"},
      {"session_dead", texts(RemoteCallError::session_dead("no pong")), "the session is dead: no pong | text=no pong"},
  });
}

}  // namespace
}  // namespace qv::engine::app

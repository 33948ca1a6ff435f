/*
 * Lets a separate program act as an algorithm of the engine: operations become calls over a
 * session, and the replies become statuses, states and actions. The session is opened by the first
 * operation that needs it, after the parameters have been checked, and then kept for the later
 * ones. The seed has to be set before that, because it travels in the handshake. `prepare` opens
 * the session, builds the indicators the program declared and sends the set-up; after that, fills
 * are collected and go out with the next step. The destructor tells the program that the run is
 * over.
 */
#include "quarvelline/engine/quant/remote/remote_algorithm.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/net/url.h"
#include "quarvelline/engine/quant/remote/message_writer.h"
#include "quarvelline/sdk/quant/indicators/declaration.h"
#include "remote_log.h"

namespace qv::engine::quant::remote {

namespace {

using sdk::quant::AlgorithmError;
using Fail = std::unexpected<AlgorithmError>;

constexpr sdk::quant::algorithm::AlgorithmId kRemoteId = sdk::quant::algorithm::AlgorithmId::from_literal(
    "7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77");
constexpr std::string_view kName = "Remote";

// Only "url" is required. The schema describes the parameters but does not enforce them here:
// `open_session` checks the scheme, the encoding and the version itself, and accepts only the one
// protocol version it speaks although the schema allows any integer from 1.
json::Value schema() {
  const auto object = [](std::vector<json::Member> members) {
    return json::Value(json::Object::from_members(std::move(members)));
  };
  return object({
      {"type", json::Value("object")},
      {"required", json::Value(json::Array{json::Value("url")})},
      {"properties",
       object({
           {"url", object({{"type", json::Value("string")},
                           {"format", json::Value("uri")},
                           {"title", json::Value("URL")},
                           {"description", json::Value("Where the program listens. http or https for one request per "
                                                       "call, ws or wss for one connection per run")}})},
           {"encoding", object({{"type", json::Value("string")},
                                {"title", json::Value("Encoding")},
                                {"description", json::Value("How the messages are written")},
                                {"enum", json::Value(json::Array{json::Value("json"), json::Value("msgpack")})},
                                {"default", json::Value("json")}})},
           {"version", object({{"type", json::Value("integer")},
                               {"title", json::Value("Protocol version")},
                               {"description", json::Value("Pin the protocol version instead of negotiating it")},
                               {"minimum", json::Value(1)}})},
       })},
  });
}

// Milliseconds are counted in a signed 64-bit number, so a larger unsigned value would turn
// negative in the cast. It is cut to the maximum first: 2^64 - 1 becomes the longest time-out
// instead of -1 ms.
std::chrono::milliseconds ms(std::uint64_t value) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, most)));
}

// The scheme of an absolute URL (lower case), or none when the text has none.
std::optional<std::string> scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character has to be a letter; digits, plus, minus and dot count only after it.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

}  // namespace

// Shared by the whole process. Its lock guards the time-outs: the setter takes it exclusively,
// readers share it.
RemoteAlgorithmSettings REMOTE_ALGORITHM_SETTINGS;

// Reaches only algorithms the factory creates afterwards; each existing one keeps the copy it was
// built with.
void set_remote_algorithm_config(RemoteTimeouts timeouts) {
  std::unique_lock lock(REMOTE_ALGORITHM_SETTINGS.lock);
  REMOTE_ALGORITHM_SETTINGS.timeouts = timeouts;
}

// Returns a copy, so that nobody reads the settings after the lock is released. Until time-outs
// have been set, the defaults of `RemoteTimeouts` apply.
RemoteTimeouts remote_algorithm_config() {
  std::shared_lock lock(REMOTE_ALGORITHM_SETTINGS.lock);
  return REMOTE_ALGORITHM_SETTINGS.timeouts.value_or(RemoteTimeouts{});
}

sdk::quant::algorithm::Definition remote_algorithm_definition() {
  sdk::quant::algorithm::Definition d;
  d.id = kRemoteId;
  d.name = std::string(kName);
  d.description = "A program of your own, anywhere you like, that the engine calls over HTTP or WebSocket.";
  d.parameter_schema = schema();
  return d;
}

Status<algorithm::AlgorithmFactoryError> register_remote_algorithm(algorithm::AlgorithmFactory& factory,
                                                                   std::shared_ptr<const RemoteServices> services) {
  // The time-outs are read inside the callback, at each creation and not at registration, so a
  // later change of the settings still counts. The callback shares ownership of the services,
  // which therefore live as long as it does.
  return factory.register_algorithm(
      remote_algorithm_definition(), [services](const std::optional<json::Value>& parameters) -> algorithm::AlgorithmBox {
        return std::make_unique<RemoteAlgorithm>(parameters, services, remote_algorithm_config());
      });
}

// Construction does not report bad parameters. `parameters_` holds either the parameters or the
// text of what is wrong with them, starting with the text for none given, and `open_session`
// returns that text as an error. `services` must not be null, and `services_` has to be declared
// before `orders_` in the class, because `orders_` is taken through it.
RemoteAlgorithm::RemoteAlgorithm(const std::optional<json::Value>& parameters,
                                 std::shared_ptr<const RemoteServices> services, RemoteTimeouts timeouts)
    : services_(std::move(services)),
      parameters_(std::string("a remote algorithm needs a url")),
      timeouts_(timeouts),
      orders_(services_->orders) {
  if (parameters) {
    auto read = RemoteParameters::read(*parameters);
    if (read) {
      parameters_ = std::move(*read);
    } else {
      parameters_ = std::move(read.error());
    }
  }
}

RemoteAlgorithm::~RemoteAlgorithm() {
  if (!session_) return;
  // "terminate" goes out before the session closes the connection; nobody waits for it.
  session_->client.notify("terminate", json::Value());
  session_.reset();
}

// The copy gets the parameters (or the text of their error), the seed and `orders_`, but not the
// session, the waiting fills, the set-up tickers or the indicators. It therefore opens a session
// of its own, with its own id, and has to be prepared itself.
std::unique_ptr<algorithm::Algorithm> RemoteAlgorithm::clone_box() const {
  std::optional<json::Value> parameters;
  auto copy = std::make_unique<RemoteAlgorithm>(std::nullopt, services_, timeouts_);
  copy->parameters_ = parameters_;
  copy->seed_ = seed_;
  copy->orders_ = orders_;
  return copy;
}

// Built once, at the first call, so the returned reference stays valid after this object is gone.
const sdk::quant::algorithm::Definition& RemoteAlgorithm::definition() const {
  static const sdk::quant::algorithm::Definition definition = remote_algorithm_definition();
  return definition;
}

// The program's name is known only after the handshake, so messages say "Remote" before it and,
// for a program named alpha, "Remote (alpha)" after it.
std::string RemoteAlgorithm::label() const {
  if (session_ && !session_->name.empty()) return fmt::format("{} ({})", kName, session_->name);
  return std::string(kName);
}

// Returns the open session or makes one. `session_` is filled only at the very end, so after a
// failure nothing is kept and the next operation tries again from the start. The pointer leads
// into `session_` and is good only as long as that session is held. Faults of the parameters are
// invalid-parameter errors; those of reaching the program or of its handshake are validation
// errors.
Result<RemoteAlgorithm::Session*, AlgorithmError> RemoteAlgorithm::open_session() const {
  if (session_) return &*session_;
  if (const auto* unreadable = std::get_if<std::string>(&parameters_)) {
    return Fail(AlgorithmError::invalid_parameters(std::string(kName), *unreadable));
  }
  const RemoteParameters& p = std::get<RemoteParameters>(parameters_);
  // Messages quote this form instead of the URL as given, so that a password in it does not end up
  // in an error text or a log.
  const std::string shown = without_user_info(p.url);
  const auto refuse = [&](std::string message) { return Fail(AlgorithmError::invalid_parameters(std::string(kName), std::move(message))); };
  const std::optional<std::string> scheme = scheme_of(p.url);
  if (!scheme) return refuse(fmt::format("url {} is not a URL: relative URL without a base", shown));
  if (*scheme != "http" && *scheme != "https" && *scheme != "ws" && *scheme != "wss") {
    return refuse(fmt::format("url {} has the scheme {}; a remote algorithm is reached over http, https, ws or wss",
                              shown, *scheme));
  }
  // The two differ only when the URL held user information, so comparing them is the whole test.
  if (shown != p.url) {
    return refuse(fmt::format("url {} carries a user name or password, which a remote algorithm never sends", shown));
  }
  auto url = net::Url::parse(p.url);
  if (!url) return refuse(fmt::format("url {} is not a URL: {}", shown, url.error().message()));
  const RemoteTransport transport =
      url->scheme == "http" || url->scheme == "https" ? RemoteTransport::Http : RemoteTransport::WebSocket;
  // Account data goes to the program with every step: in the clear only on this machine.
  if (!url->is_tls() && !url->is_loopback()) {
    // Only http and ws get this far, since the scheme was checked above and the TLS ones passed;
    // http is pointed to https and ws to wss.
    return refuse(fmt::format("url {} reaches {} over plain {}; a program on another machine is reached over {}, so "
                              "that account data does not cross the network in the clear",
                              shown, url->host, url->scheme, url->scheme == "http" ? "https" : "wss"));
  }
  const auto encoding = encoding_from_text(p.encoding);
  if (!encoding) return refuse(fmt::format("encoding {} is not json or msgpack", p.encoding));
  // A pinned version can only confirm the one spoken here. Without a pin the check is skipped, and
  // the handshake offers that same version either way.
  if (p.version && *p.version != kRemoteProtocolVersion) {
    return refuse(fmt::format("version {} is not one this engine speaks (it speaks {})", *p.version, kRemoteProtocolVersion));
  }

  const std::string normalised = url->text();
  SessionOptions options;
  options.session_id = services_->session_ids->uuid_v4().to_string();
  options.url = normalised;
  options.transport = transport;
  options.encoding = *encoding;
  options.connect_timeout = ms(timeouts_.connect_timeout_ms);
  options.call_timeout = ms(timeouts_.call_timeout_ms);
  options.step_timeout = ms(timeouts_.step_timeout_ms);
  // Copied because `options` is moved into the client on the next line, while the log message at
  // the end still needs the id.
  const std::string session_id = options.session_id;
  RemoteClient client = RemoteClient::open(std::move(options), services_->seams);

  json::Object engine;
  engine.set("version", json::Value(services_->engine_version));
  json::Object params;
  params.set("engine", json::Value(std::move(engine)));
  params.set("protocol", json::Value(json::Array{json::Value(kRemoteProtocolVersion)}));
  // The seed is sent at this point only, which is why `set_seed` refuses a change once a session
  // exists.
  params.set("seed", json::Value(seed_));
  auto answer = client.call("initialize", json::Value(std::move(params)), ms(timeouts_.call_timeout_ms));
  if (!answer) {
    // Three cases are told apart: no answer from the program at all, an answer that none of the
    // offered versions suits it, and any other refusal. In each the client is dropped on return
    // and no session is kept.
    const RemoteCallError& e = answer.error();
    if (e.kind() != RemoteCallError::Kind::Rpc) {
      return Fail(AlgorithmError::validation_error(
          fmt::format("Remote: could not reach the program at {}: {}", normalised, e.message())));
    }
    if (e.rpc_error().code == kNoCommonVersion) {
      return Fail(AlgorithmError::validation_error(fmt::format(
          "Remote: the program at {} speaks none of the offered protocol versions ({})", normalised, e.message())));
    }
    return Fail(AlgorithmError::validation_error(
        fmt::format("Remote: the program at {} refused the handshake: {}", normalised, e.message())));
  }
  auto result = InitializeResult::read(*answer);
  if (!result) {
    return Fail(AlgorithmError::validation_error(
        fmt::format("Remote: the program's initialize reply is not readable: {}", result.error())));
  }
  // Only one version was offered, but the program names its choice itself, so an answer with
  // another number has to be caught before any further call relies on it.
  if (result->protocol != kRemoteProtocolVersion) {
    return Fail(AlgorithmError::validation_error(fmt::format(
        "Remote: the program chose protocol version {}, which was not offered ([{}])", result->protocol, kRemoteProtocolVersion)));
  }
  std::optional<std::string> declaration;
  // A null declaration counts as none. The text is parsed here only to refuse a bad one during the
  // handshake; the text itself is kept, and `prepare` builds the indicators from it once the
  // tickers are known.
  if (result->indicators && !result->indicators->is_null()) {
    std::string text = json::dump(*result->indicators);
    if (auto parsed = sdk::quant::indicators::Declaration::parse(text); !parsed) {
      return Fail(AlgorithmError::validation_error(
          fmt::format("Remote: the program's indicator declaration is not valid: {}", parsed.error().message())));
    }
    declaration = std::move(text);
  }
  remote_log.info("Remote: session {} opened with {} ({}) at {} over protocol {}", session_id, result->name,
                  result->description, normalised, result->protocol);
  // From here on the session counts as open. The step counter starts at 0 and is raised before
  // use, so the first step carries 1.
  session_.emplace(Session{std::move(client), result->name, std::move(declaration), 0});
  return &*session_;
}

// Works on a session that is already open. `parameters` and `store_state` come here directly, so
// that a mere question does not open a connection; `call` is the way in that opens one.
Result<json::Value, AlgorithmError> RemoteAlgorithm::call_on(Session& session, std::string_view method,
                                                             json::Value params) const {
  const auto timeout = ms(method == "step" ? timeouts_.step_timeout_ms : timeouts_.call_timeout_ms);
  auto answer = session.client.call(method, std::move(params), timeout);
  if (answer) return std::move(*answer);
  return Fail(call_error(method, answer.error()));
}

// A refusal by the program is a validation error with the program's own message. Everything else,
// such as a time-out or another error code, is an execution error that also names the method, as
// in "Remote (alpha): setup failed: ...".
AlgorithmError RemoteAlgorithm::call_error(std::string_view method, const RemoteCallError& e) const {
  if (e.kind() == RemoteCallError::Kind::Rpc && e.rpc_error().code == kRefused) {
    return AlgorithmError::validation_error(fmt::format("{}: {}", label(), e.rpc_error().message));
  }
  return AlgorithmError::execution_error(fmt::format("{}: {} failed: {}", label(), method, e.message()));
}

Result<json::Value, AlgorithmError> RemoteAlgorithm::call(std::string_view method, json::Value params) const {
  auto session = open_session();
  if (!session) return Fail(std::move(session.error()));
  return call_on(**session, method, std::move(params));
}

// Without a session the program is not asked and only the parameters given to the engine are
// returned. Unreadable ones give a JSON null, not an empty optional. A failed call is logged as a
// warning and costs only the program's part.
std::optional<json::Value> RemoteAlgorithm::parameters() const {
  json::Value base;
  if (const auto* p = std::get_if<RemoteParameters>(&parameters_)) base = p->to_value();
  if (!session_) return base;
  auto answer = call_on(*session_, "parameters", json::Value());
  json::Value taken;
  if (!answer) {
    remote_log.warn("{}: could not read the program's parameters: {}", label(), answer.error().message());
  } else if (answer->is_object()) {
    // An object must carry the values under "parameters"; any other reply is taken whole. Both
    // {"parameters": {"n": 5}} and, say, a bare 5 are accepted, and the result gains "program":
    // {"n": 5} or "program": 5.
    if (const json::Value* program = answer->find("parameters")) taken = *program;
  } else {
    taken = std::move(*answer);
  }
  if (!taken.is_null() && base.is_object()) base.as_object().set("program", std::move(taken));
  return base;
}

// Opens the session if there is none yet, so it can also fail on a bad URL or an unreachable
// program. Any reply that is not an error counts as approval; its content is not looked at.
algorithm::AlgorithmStatus RemoteAlgorithm::validate(algorithm::Tickers tickers) const {
  auto answer = call("validate", ticker_params(tickers));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The declaration arrives with the handshake, so before the session is open there is none to give,
// even for a program that has indicators.
std::optional<std::string> RemoteAlgorithm::indicators() const {
  if (!session_) return std::nullopt;
  return session_->declaration;
}

std::vector<std::string> RemoteAlgorithm::indicator_names() const {
  std::vector<std::string> out;
  for (std::string_view name : indicator_set_.names()) out.emplace_back(name);
  return out;
}

std::optional<json::Value> RemoteAlgorithm::store_indicators() const {
  if (indicator_set_.names().empty()) return std::nullopt;
  return indicator_set_.save_state();
}

// `prepare` replaces the whole set when the program declares indicators, so a state restored
// before it would be lost.
algorithm::AlgorithmStatus RemoteAlgorithm::restore_indicators(const json::Value& saved) {
  if (auto restored = indicator_set_.restore(saved); !restored) {
    return std::unexpected(AlgorithmError::from_indicator_error(restored.error()));
  }
  return {};
}

void RemoteAlgorithm::set_seed(std::uint64_t seed) {
  // The seed the session was opened with, asked again, changes nothing and is no fault.
  if (session_) {
    if (seed != seed_) remote_log.error("{}: seeded after its session was opened; the seed will not take effect.", label());
    return;
  }
  seed_ = seed;
}

// The session opens first, so that the program's declared indicators are built before the
// set-up and fed from the first step on.
algorithm::AlgorithmStatus RemoteAlgorithm::prepare(algorithm::Tickers tickers) {
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session.error()));
  // A program without a declaration leaves the set as it was. The tickers are needed here and
  // again for the set-up, so they are moved only in the last line.
  if ((*session)->declaration) {
    auto built = sdk::quant::indicators::IndicatorSet::from_declaration(*(*session)->declaration, tickers);
    if (!built) return std::unexpected(AlgorithmError::from_indicator_error(built.error()));
    indicator_set_ = std::move(*built);
  }
  return setup(std::move(tickers));
}

algorithm::AlgorithmStatus RemoteAlgorithm::setup(algorithm::Tickers tickers) {
  auto answer = call("setup", ticker_params(tickers));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Replaced only after the program has accepted the set-up. The ids keep the order of the tickers
  // sent, and `exchange_step` hands them on for turning the program's actions into the engine's.
  setup_tickers_.clear();
  for (const sdk::market::Ticker& t : tickers) setup_tickers_.push_back(t.id);
  return {};
}

// Nothing is sent here. Fills of several calls add up in order of arrival and go out with the next
// step.
void RemoteAlgorithm::fills(const std::vector<algorithm::OrderFill>& fills) {
  pending_fills_.insert(pending_fills_.end(), fills.begin(), fills.end());
}

// Carries out one step: it gathers the inputs, writes them in the session's encoding, sends them
// and turns the reply into actions. `StepInputs` holds pointers to the caller's objects and to
// `pending_fills_`, so these must not change before the params are written.
Result<algorithm::Actions, AlgorithmError> RemoteAlgorithm::exchange_step(
    const algorithm::Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
    const algorithm::Candles& candles, const sdk::quant::AccountView& account) {
  StepInputs in;
  const std::vector<std::string_view> names = indicator_set_.names();
  if (!names.empty()) {
    const std::vector<double> values = indicator_set_.current_values();
    json::Object indicators;
    // Names and values are paired by position, and the loop ends with the shorter list: three
    // names with two values give two members.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      indicators.set(std::string(names[i]), json::Value(values[i]));
    }
    in.indicators = std::move(indicators);
  }
  auto session = open_session();
  if (!session) return Fail(std::move(session.error()));
  // Raised before the call, so a step that fails uses up its number. If step 4 gets no answer, the
  // next is 5 and carries the fills of both.
  in.seq = ++(*session)->seq;
  in.holdings = &holdings;
  in.open_orders = &open_orders;
  in.candles = &candles;
  in.fills = &pending_fills_;
  in.account = &account;
  // The writer appends, so what the last step left has to go first. The params are handed over
  // already encoded, so the writer must use the client's own encoding.
  step_params_.clear();
  MessageWriter writer(step_params_, (*session)->client.encoding());
  write_step_params(writer, in, (*session)->client.session_id());
  auto answer = (*session)->client.call_step(step_params_, ms(timeouts_.step_timeout_ms));
  if (!answer) return Fail(call_error("step", answer.error()));
  // The program has the fills now; until it answers they go again with every step, and `seq`
  // tells it which ones it has seen.
  pending_fills_.clear();
  std::vector<WireAction> wire_actions;
  // The client returns a step reply either already read into actions or as a plain JSON value that
  // is read here. By now the fills are cleared, so a reply that proves unreadable does not bring
  // them back.
  if (auto* read = std::get_if<StepReply>(&*answer)) {
    wire_actions = std::move(read->actions);
  } else {
    auto result = StepResult::read(std::get<json::Value>(*answer));
    if (!result) {
      return Fail(AlgorithmError::execution_error(fmt::format("{}: the step reply is not readable: {}", label(), result.error())));
    }
    wire_actions = std::move(result->actions);
  }
  algorithm::Actions actions;
  actions.reserve(wire_actions.size());
  for (const WireAction& wire : wire_actions) {
    auto action = into_action(wire, setup_tickers_, orders_);
    // One action that cannot be converted fails the whole step: with three actions and a bad
    // second one, the first is not returned either.
    if (!action) return Fail(AlgorithmError::execution_error(fmt::format("{}: asked for {}", label(), action.error())));
    actions.push_back(std::move(*action));
  }
  return actions;
}

// This interface has no way to return an error, so a failed step is logged and looks to the engine
// like a step in which the program asked for nothing.
algorithm::Actions RemoteAlgorithm::step(const algorithm::Holdings& holdings,
                                         const std::vector<sdk::quant::Order>& open_orders,
                                         const algorithm::Candles& candles, const sdk::quant::AccountView& account) {
  auto actions = exchange_step(holdings, open_orders, candles, account);
  if (actions) return std::move(*actions);
  remote_log.error("{}: step failed: {}", label(), actions.error().message());
  return {};
}

// None is returned without a session, after a failed call (which is logged) and when the program
// has nothing to keep. The caller cannot tell these apart from the result.
std::optional<json::Value> RemoteAlgorithm::store_state() const {
  if (!session_) return std::nullopt;
  auto answer = call_on(*session_, "store_state", json::Value());
  if (!answer) {
    remote_log.error("{}: could not store its state: {}", label(), answer.error().message());
    return std::nullopt;
  }
  // Unlike in `parameters`, a bare value is not accepted: the state has to be under "state", and
  // null there means no state.
  if (!answer->is_object()) return std::nullopt;
  const json::Value* state = answer->find("state");
  if (state == nullptr || state->is_null()) return std::nullopt;
  return *state;
}

algorithm::AlgorithmStatus RemoteAlgorithm::restore_state(const json::Value& saved) {
  json::Object params;
  // The saved value goes back under the same name that `store_state` takes it from, so the program
  // gets it in the shape it sent. The call opens a session if none is open.
  params.set("state", saved);
  auto answer = call("restore_state", json::Value(std::move(params)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace qv::engine::quant::remote

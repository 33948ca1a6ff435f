/*
 * Runs an algorithm that lives in a plug-in library, sending JSON text for set-up, parameters and
 * state, and binary frames for steps and fills. The library's instance is created by the first
 * call that needs it, so the seed has to be set before that. Preparing records the series names,
 * and each later step's reply is checked against them. Fills wait in a queue that is sent when
 * they arrive and, if that failed, again before the next step. Frame buffers and record lists are
 * kept between steps for reuse.
 */
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "plugin_log.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/sdk/market/ticker_json.h"

namespace qv::engine::quant::algorithm::plugin {

namespace {

using sdk::quant::AlgorithmError;

// Starting capacity of the step and fills buffers, in bytes; they are grown by `reserve` when a
// frame or reply needs more.
constexpr std::size_t kFirstFrame = 4096;

std::string tickers_json(const Tickers& tickers) { return json::to_text(tickers); }

// The view borrows the vector's bytes, so the reply must stay alive while the text is in use.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether a reply says nothing: empty, or white space only.
bool empty_reply(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// A refusal keeps its label and the plug-in's own message apart, as invalid parameters. Every
// other kind, such as a panic or a failed status, becomes an execution error carrying the whole
// formatted text.
sdk::quant::AlgorithmError algorithm_error_of(const PluginLibraryError& error) {
  if (error.kind() == PluginLibraryError::Kind::Refused) return AlgorithmError::invalid_parameters(error.subject(), error.detail());
  return AlgorithmError::execution_error(error.message());
}

PluginAlgorithm::PluginAlgorithm(sdk::quant::algorithm::Definition definition, std::optional<json::Value> parameters,
                                 std::shared_ptr<PluginLibrary> library, OrderSource orders)
    : definition_(std::move(definition)), parameters_(std::move(parameters)), library_(std::move(library)),
      orders_(std::move(orders)) {}

// The instance is freed in the destructor's body, while `library_` still holds its reference; the
// members go afterwards, so the library's code is still mapped when the free call runs.
PluginAlgorithm::~PluginAlgorithm() {
  if (instance_ != nullptr) library_->release_instance(instance_, definition_.name);
}

// The clone shares the library but gets no instance, seed, series names or queued fills from this
// object. It makes its own instance at its first call, and has to be seeded and prepared by
// itself.
AlgorithmBox PluginAlgorithm::clone_box() const {
  return std::make_unique<PluginAlgorithm>(definition_, parameters_, library_, orders_);
}

// Const because queries such as `parameters` and `validate` may be the first to need the instance.
// After a failure `instance_` stays null, so the next call tries again.
Status<PluginLibraryError> PluginAlgorithm::ensure_instance() const {
  if (instance_ != nullptr) return {};
  auto created = library_->new_instance(definition_, parameters_, seed_);
  if (!created) return std::unexpected(std::move(created.error()));
  instance_ = *created;
  return {};
}

Result<std::vector<std::uint8_t>, PluginLibraryError> PluginAlgorithm::call_method(PluginMethod method,
                                                                                    std::string_view input) const {
  if (auto ready = ensure_instance(); !ready) return std::unexpected(std::move(ready.error()));
  return library_->call(instance_, method, definition_.name, bytes_of(input));
}

// A failed call falls back to the parameters given at construction, while an empty or unparseable
// reply yields none. Asking may create the instance, which fixes the seed.
std::optional<json::Value> PluginAlgorithm::parameters() const {
  auto reply = call_method(PluginMethod::parameters, {});
  if (!reply) {
    kPluginLog.warn("{}: could not read parameters: {}", definition_.name, algorithm_error_of(reply.error()).message());
    return parameters_;
  }
  if (empty_reply(text_of(*reply))) return std::nullopt;
  auto value = json::parse_value(text_of(*reply));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Only the status of the call counts; whatever text the plug-in replies with on success is
// ignored.
AlgorithmStatus PluginAlgorithm::validate(Tickers tickers) const {
  auto reply = call_method(PluginMethod::validate, tickers_json(tickers));
  if (!reply) return std::unexpected(algorithm_error_of(reply.error()));
  return {};
}

// Depends on the names `prepare` stored: before it has run, or when the plug-in declared no
// series, there is no reason to give.
std::optional<std::string> PluginAlgorithm::cold_reason() const {
  if (series_names_.empty()) return std::nullopt;
  return "its indicators live across the plugin boundary, which carries no warm-up yet";
}

// The seed is only stored here and reaches the library through `ensure_instance`. With an instance
// created from seed 7, asking for 7 again is silent, while 8 is logged and the stored seed stays
// 7.
void PluginAlgorithm::set_seed(std::uint64_t seed) {
  // The seed the instance was created with, asked again, changes nothing and is no fault.
  if (instance_ != nullptr && seed != seed_) {
    kPluginLog.error("{}: seeded after its instance was created; the seed will not take effect.", definition_.name);
    return;
  }
  if (instance_ != nullptr) return;
  seed_ = seed;
}

// The reply is a JSON array of series names. After ["fast","slow"], for example, each step has to
// report exactly two indicator values.
AlgorithmStatus PluginAlgorithm::prepare(Tickers tickers) {
  auto reply = call_method(PluginMethod::setup, tickers_json(tickers));
  if (!reply) return std::unexpected(algorithm_error_of(reply.error()));
  // Clearing the names also turns off the count check in `step_once`, which compares only when
  // names were declared.
  if (empty_reply(text_of(*reply))) {
    series_names_.clear();
    return {};
  }
  auto names = json::from_text<std::vector<std::string>>(text_of(*reply));
  if (!names) {
    return std::unexpected(AlgorithmError::validation_error(
        fmt::format("{}: the series names it reported are not readable: {}", definition_.name, names.error().message())));
  }
  // Replaced only once the whole reply has been read, so an unreadable one leaves the earlier
  // names in place.
  series_names_ = std::move(*names);
  return {};
}

AlgorithmStatus PluginAlgorithm::setup(Tickers) {
  return std::unexpected(AlgorithmError::execution_error(
      fmt::format("{}: setup was called directly; a plugin is prepared through initialize.", definition_.name)));
}

Actions PluginAlgorithm::step(const Holdings&, const std::vector<sdk::quant::Order>&, const Candles&,
                              const sdk::quant::AccountView&) {
  kPluginLog.error("{}: step was called directly; a plugin is stepped through run.", definition_.name);
  return {};
}

std::optional<json::Value> PluginAlgorithm::store_state() const {
  kPluginLog.warn("{}: store_state is not separable for a plugin; use capture.", definition_.name);
  return std::nullopt;
}

AlgorithmStatus PluginAlgorithm::restore_state(const json::Value&) {
  return std::unexpected(AlgorithmError::execution_error(
      fmt::format("{}: restore_state is not separable for a plugin; use restore.", definition_.name)));
}

// No value can mean a failed call, an empty reply or text that is not JSON; only the failed call
// is logged.
std::optional<json::Value> PluginAlgorithm::capture() const {
  auto reply = call_method(PluginMethod::store_state, {});
  if (!reply) {
    kPluginLog.error("{}: could not capture its state: {}", definition_.name, algorithm_error_of(reply.error()).message());
    return std::nullopt;
  }
  if (empty_reply(text_of(*reply))) return std::nullopt;
  auto value = json::parse_value(text_of(*reply));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Hands the value back as JSON text, the form in which `capture` received it; a reply to a
// successful call is ignored.
AlgorithmStatus PluginAlgorithm::restore(const json::Value& saved) {
  auto reply = call_method(PluginMethod::restore_state, json::dump(saved));
  if (!reply) return std::unexpected(algorithm_error_of(reply.error()));
  return {};
}

// Overdue fills go first, so that the plug-in can hear of its executions before it decides again.
// A failed step is logged and yields no actions; the next call steps the same instance again.
Actions PluginAlgorithm::run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                             const Candles& candles, const sdk::quant::AccountView& account) {
  if (!pending_fills_.empty()) deliver_fills();  // those an earlier call could not deliver
  Actions out;
  if (auto stepped = step_once(holdings, open_orders, candles, account, out); !stepped) {
    kPluginLog.error("{}: step failed: {}", definition_.name, stepped.error().message());
    return {};
  }
  return out;
}

// Expects `out` to be empty: actions are appended to it, and it is cleared if one of them cannot
// be decoded.
Status<AlgorithmError> PluginAlgorithm::step_once(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                                  const Candles& candles, const sdk::quant::AccountView& account,
                                                  Actions& out) {
  // Needed here because the step uses the raw call export below and so bypasses `call_method`,
  // which otherwise creates the instance.
  if (auto ready = ensure_instance(); !ready) return std::unexpected(algorithm_error_of(ready.error()));
  // The maps iterate in ascending byte order of their ids, the order the frame wants.
  candle_records_.clear();
  // The record lists are cleared, not replaced, so their memory serves again at the next step.
  for (const auto& [ticker, candle] : candles) candle_records_.push_back(sdk::abi::encode_candle(ticker, candle));
  holding_records_.clear();
  for (const auto& [asset, holding] : holdings) holding_records_.push_back(sdk::abi::encode_holding(asset, holding));
  order_records_.clear();
  // Orders come from a vector and keep the caller's order, unlike the records taken from the maps.
  for (const sdk::quant::Order& order : open_orders) order_records_.push_back(sdk::abi::encode_order(order));
  const qv_account_block block = sdk::abi::encode_account(account);
  borrowing_records_.clear();
  for (const auto& [asset, owed] : account.borrowings) borrowing_records_.push_back(sdk::abi::encode_borrowing(asset, owed));

  // The frame's size follows from the four record counts, so the buffer can be grown before
  // writing. `data()` is read only after `reserve`, since growing may move the bytes.
  const std::uint64_t size = sdk::abi::step_frame_size(candle_records_.size(), holding_records_.size(),
                                                       order_records_.size(), borrowing_records_.size());
  if (!step_input_) step_input_ = sdk::abi::FrameBuffer::with_capacity(kFirstFrame);
  step_input_->reserve(static_cast<std::size_t>(size));
  auto written = sdk::abi::write_step_frame({candle_records_, holding_records_, order_records_, &block, borrowing_records_},
                                            step_input_->data(), step_input_->capacity());
  if (!written) return std::unexpected(AlgorithmError::execution_error(written.error().message()));

  if (!step_reply_) step_reply_ = sdk::abi::FrameBuffer::with_capacity(kFirstFrame);
  const qv_instance_call_fn call = library_->instance_call();
  const auto method = static_cast<std::uint32_t>(PluginMethod::step);
  std::uint64_t length = 0;
  // `length` comes back as the size of the reply or, when the buffer was too small, as the size
  // needed.
  std::int32_t status = call(instance_, method, step_input_->data(), *written, step_reply_->data(), step_reply_->capacity(), &length);
  // One retry with the same input: if 10000 bytes are needed and the capacity is 4096, the buffer
  // grows to hold 10000 and the call is repeated. A second "too small" is not retried and ends as
  // an error below.
  if (status == QV_STATUS_BUFFER_TOO_SMALL) {
    // Checked before the reserve, so that a number supplied by the plug-in cannot cause an
    // allocation beyond the cap.
    if (length > QV_MAX_BUFFER_BYTES) {
      kPluginLog.warn("{}: asked for {} bytes for its reply to step; replies are capped at {} bytes.", definition_.name, length,
                      QV_MAX_BUFFER_BYTES);
      return std::unexpected(algorithm_error_of(PluginLibraryError::failed(definition_.name, "step", status)));
    }
    step_reply_->reserve(static_cast<std::size_t>(length));
    // Reset so that a second call that leaves `length` unwritten is not read as having filled the
    // size asked for earlier.
    length = 0;
    status = call(instance_, method, step_input_->data(), *written, step_reply_->data(), step_reply_->capacity(), &length);
  }
  // The plug-in sets `length`, so it is cut to the buffer's capacity: a claim of 10000 with 8192
  // bytes available reads 8192. Neither the error text nor the reply reader can then run past the
  // buffer.
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, step_reply_->capacity()));
  if (status != QV_STATUS_OK) {
    return std::unexpected(algorithm_error_of(
        PluginLibrary::status_error(status, definition_.name, PluginMethod::step, {step_reply_->data(), taken})));
  }
  auto reply = sdk::abi::read_step_reply(step_reply_->data(), taken);
  if (!reply) return std::unexpected(AlgorithmError::execution_error(reply.error().message()));
  // Without declared names any count passes. With two names and three values the step fails here,
  // before the stored values or `out` change.
  if (!series_names_.empty() && reply->value_count() != series_names_.size()) {
    return std::unexpected(AlgorithmError::execution_error(fmt::format("{}: reported {} indicator values, but declared {} series.",
                                                                       definition_.name, reply->value_count(),
                                                                       series_names_.size())));
  }
  // Copied out because the reply buffer is overwritten by the next step. This comes before the
  // actions are decoded, so the new values stay even when an action then fails.
  reply->copy_values(indicator_values_);
  out.reserve(reply->action_count());
  // Read once, so that all actions of one step carry the same time.
  const qv::Instant now = orders_.now();
  for (std::uint32_t i = 0; i < reply->action_count(); ++i) {
    auto action = sdk::abi::decode_action(reply->action(i), now, orders_.ids());
    if (!action) {
      // All or nothing: if the third of three actions is bad, the two already decoded are dropped
      // as well.
      out.clear();
      return std::unexpected(AlgorithmError::execution_error(action.error().message()));
    }
    out.push_back(std::move(*action));
  }
  return {};
}

// Encodes each fill into the queue at once, so nothing refers to the caller's vector later. After
// the plug-in has shown that it does not know the method, fills are ignored.
void PluginAlgorithm::fills(const std::vector<OrderFill>& fills) {
  if (fills.empty() || fills_unsupported_) return;
  for (const OrderFill& f : fills) {
    pending_fills_.push_back(sdk::abi::encode_fill(
        f.order_id, f.parent_order_id, f.ticker, f.side, sdk::quant::Fill{f.price, f.quantity, f.fee, f.fee_asset, f.timestamp}));
  }
  // The cap is applied before delivery, so it also limits one large batch. The oldest go first:
  // with five too many, the five at the front are erased and the newest remain.
  if (pending_fills_.size() > kMaxPendingFills) {
    const std::size_t dropped = pending_fills_.size() - kMaxPendingFills;
    pending_fills_.erase(pending_fills_.begin(), pending_fills_.begin() + static_cast<std::ptrdiff_t>(dropped));
    kPluginLog.error("{}: {} fills it was never told about were dropped; at most {} are kept for it.", definition_.name,
                     dropped, kMaxPendingFills);
  }
  deliver_fills();
}

// Sends the whole queue as one frame. It is emptied on success, when encoding fails or when the
// method is unknown; otherwise it is kept whole and in order.
void PluginAlgorithm::deliver_fills() {
  if (auto ready = ensure_instance(); !ready) {
    kPluginLog.error("{}: fills could not reach the instance: {}; they are kept for the next attempt", definition_.name,
                     ready.error().message());
    return;
  }
  const std::uint64_t size = sdk::abi::fills_frame_size(pending_fills_.size());
  // The first buffer is made large enough for this frame at once; the reserve below matters when a
  // later queue is longer.
  if (!fills_input_) fills_input_ = sdk::abi::FrameBuffer::with_capacity(std::max<std::size_t>(kFirstFrame, size));
  fills_input_->reserve(static_cast<std::size_t>(size));
  auto written = sdk::abi::write_fills_frame(pending_fills_, fills_input_->data(), fills_input_->capacity());
  if (!written) {
    kPluginLog.error("{}: fills could not be encoded: {}", definition_.name, written.error().message());
    // The same records would be encoded again at each attempt, so keeping them could hold up every
    // later fill.
    pending_fills_.clear();
    return;
  }
  auto sent = library_->call(instance_, PluginMethod::fills, definition_.name, {fills_input_->data(), *written});
  if (sent) {
    pending_fills_.clear();
    return;
  }
  // The kind is tested first because `number()` has another meaning for an ABI mismatch. Other
  // failures do not set the flag, so they can be tried again.
  if (sent.error().kind() == PluginLibraryError::Kind::Failed && sent.error().number() == QV_STATUS_UNKNOWN_METHOD) {
    fills_unsupported_ = true;
    pending_fills_.clear();
    kPluginLog.warn("{}: was built before fills crossed the plugin boundary; it will not be told about executions",
                    definition_.name);
    return;
  }
  kPluginLog.error("{}: fills were not delivered: {}; they are kept and sent again before the next step", definition_.name,
                   sent.error().message());
}

// The returned constructor owns copies of all three arguments, and its library reference keeps the
// library loaded even while no algorithm exists. Each call builds a separate algorithm with its
// own reference.
AlgorithmConstructor plugin_constructor(sdk::quant::algorithm::Definition definition, std::shared_ptr<PluginLibrary> library,
                                        OrderSource orders) {
  return [definition = std::move(definition), library = std::move(library),
          orders = std::move(orders)](const std::optional<json::Value>& parameters) -> AlgorithmBox {
    return std::make_unique<PluginAlgorithm>(definition, parameters, library, orders);
  };
}

// The definition serves twice, for the factory's registration and, as a copy, inside the
// constructor, so both describe the same algorithm. The factory's refusal is returned unchanged.
Status<AlgorithmFactoryError> register_plugin(AlgorithmFactory& factory, const sdk::quant::algorithm::Definition& definition,
                                              std::shared_ptr<PluginLibrary> library, OrderSource orders) {
  return factory.register_algorithm(definition, plugin_constructor(definition, std::move(library), std::move(orders)));
}

}  // namespace qv::engine::quant::algorithm::plugin

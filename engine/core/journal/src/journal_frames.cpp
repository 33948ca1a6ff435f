#include "journal_frames.h"

#include <string>

namespace qv::engine::journal::detail {
namespace {

std::optional<std::string> uuid_text(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

std::optional<std::int64_t> optional_ms(const std::optional<Instant>& at) {
  if (!at) return std::nullopt;
  return unix_ms(*at);
}

// seq and timestamp, the first two columns of every journal.
template <class Row>
void key_columns(Frame& frame, std::span<const Row> rows) {
  frame.u64("seq", rows, [](const Row& r) { return r.seq; });
  frame.time("timestamp", rows, [](const Row& r) { return unix_ms(r.timestamp); });
}

}  // namespace

Frame orders_frame(std::span<const OrderEvent> rows) {
  using R = OrderEvent;
  Frame f(rows.size());
  key_columns(f, rows);
  f.text("algorithm", rows, [](const R& r) { return r.algorithm.to_string(); });
  f.text("order_id", rows, [](const R& r) { return r.order_id.to_string(); });
  f.optional_text("parent_id", rows, [](const R& r) { return uuid_text(r.parent_id); });
  f.optional_text("oco_group", rows, [](const R& r) { return uuid_text(r.oco_group); });
  f.text("status", rows, [](const R& r) { return quant::as_str(r.status); });
  f.text("cause", rows, [](const R& r) { return as_str(r.cause); });
  f.text("ticker", rows, [](const R& r) { return r.ticker.to_string(); });
  f.text("side", rows, [](const R& r) { return quant::as_str(r.side); });
  f.text("order_type", rows, [](const R& r) { return r.order_type.as_str(); });
  f.f64("quantity", rows, [](const R& r) { return r.quantity; });
  f.optional_f64("limit_price", rows, [](const R& r) { return r.limit_price; });
  f.optional_f64("trigger_price", rows, [](const R& r) { return r.trigger_price; });
  f.text("time_in_force", rows, [](const R& r) { return time_in_force_text(r.time_in_force); });
  f.optional_time("deadline", rows, [](const R& r) { return optional_ms(r.deadline); });
  f.optional_f64("fill_price", rows, [](const R& r) { return r.fill_price; });
  f.optional_f64("fill_quantity", rows, [](const R& r) { return r.fill_quantity; });
  f.optional_f64("fee", rows, [](const R& r) { return r.fee; });
  f.optional_text("fee_asset", rows, [](const R& r) { return uuid_text(r.fee_asset); });
  f.optional_text("liquidity", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.liquidity) return std::nullopt;
    return as_str(*r.liquidity);
  });
  f.f64("filled_quantity", rows, [](const R& r) { return r.filled_quantity; });
  f.f64("remaining_quantity", rows, [](const R& r) { return r.remaining_quantity; });
  f.optional_text("collateral_asset", rows, [](const R& r) { return uuid_text(r.collateral_asset); });
  f.optional_f64("collateral_delta", rows, [](const R& r) { return r.collateral_delta; });
  f.f64("leverage", rows, [](const R& r) { return r.leverage; });
  f.f64("margin_level", rows, [](const R& r) { return r.margin_level; });
  return f;
}

Frame decisions_frame(std::span<const DecisionRecord> rows) {
  using R = DecisionRecord;
  Frame f(rows.size());
  key_columns(f, rows);
  f.text("algorithm", rows, [](const R& r) { return r.algorithm.to_string(); });
  f.text("action", rows, [](const R& r) { return as_str(r.action); });
  f.text("order_id", rows, [](const R& r) { return r.order_id.to_string(); });
  f.optional_text("parent_id", rows, [](const R& r) { return uuid_text(r.parent_id); });
  f.optional_text("oco_group", rows, [](const R& r) { return uuid_text(r.oco_group); });
  f.optional_text("ticker", rows, [](const R& r) { return uuid_text(r.ticker); });
  f.optional_text("side", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.side) return std::nullopt;
    return quant::as_str(*r.side);
  });
  f.optional_text("order_type", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.order_type) return std::nullopt;
    return r.order_type->as_str();
  });
  f.optional_f64("quantity", rows, [](const R& r) { return r.quantity; });
  f.optional_f64("limit_price", rows, [](const R& r) { return r.limit_price; });
  f.optional_f64("trigger_price", rows, [](const R& r) { return r.trigger_price; });
  f.optional_text("time_in_force", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.time_in_force) return std::nullopt;
    return time_in_force_text(*r.time_in_force);
  });
  f.optional_time("deadline", rows, [](const R& r) { return optional_ms(r.deadline); });
  return f;
}

Frame account_frame(std::span<const AccountEvent> rows) {
  using R = AccountEvent;
  Frame f(rows.size());
  key_columns(f, rows);
  f.text("algorithm", rows, [](const R& r) { return r.algorithm.to_string(); });
  f.text("kind", rows, [](const R& r) { return as_str(r.kind); });
  f.optional_text("asset", rows, [](const R& r) { return uuid_text(r.asset); });
  f.optional_f64("amount", rows, [](const R& r) { return r.amount; });
  f.optional_text("order_id", rows, [](const R& r) { return uuid_text(r.order_id); });
  f.f64("assets", rows, [](const R& r) { return r.assets; });
  f.f64("liabilities", rows, [](const R& r) { return r.liabilities; });
  f.f64("equity", rows, [](const R& r) { return r.equity; });
  f.f64("margin_level", rows, [](const R& r) { return r.margin_level; });
  return f;
}

}  // namespace qv::engine::journal::detail

/*
 * Turns spans of journal records into column frames, and an order frame into the table that
 * reading its stored file would give. Each frame builder sizes a Frame by the number of rows, adds
 * seq and timestamp through key_columns, then adds one column per call, with a lambda that picks
 * the field out of a row. orders_table runs orders_frame and converts the result column by column:
 * stored_info rewrites the schema entry in the Parquet reader's terms and stored_data repacks the
 * values. The column names and the order of the calls make up the journal's layout, so changing
 * either changes what is stored.
 */
#include "journal_frames.h"

#include <string>
#include <type_traits>

#include "quarvelline/engine/core/journal/table.h"

namespace qv::engine::core::journal::detail {
namespace {

// An absent instant stays absent; a 0 in its place would read as the Unix epoch.
std::optional<std::int64_t> optional_ms(const std::optional<Instant>& at) {
  if (!at) return std::nullopt;
  return unix_ms(*at);
}

// seq and timestamp, the first two columns of every journal.
template <class Row>
void key_columns(Frame& frame, std::span<const Row> rows) {
  // Row needs only the members seq and timestamp, which is why one template serves all three
  // record types.
  frame.u64("seq", rows, [](const Row& r) { return r.seq; });
  frame.time("timestamp", rows, [](const Row& r) { return unix_ms(r.timestamp); });
}

}  // namespace

// The record's std::optional members go through the optional_ calls and the others through the
// plain ones, so a field that becomes optional in OrderEvent needs its call changed here too.
Frame orders_frame(std::span<const OrderEvent> rows) {
  using R = OrderEvent;
  Frame f(rows.size());
  key_columns(f, rows);
  // The return type is written out on the id lambdas because a lambda without one deduces Uuid by
  // value and would return a copy instead of a reference into the row.
  f.id("algorithm", rows, [](const R& r) -> const Uuid& { return r.algorithm; });
  f.distinct_id("order_id", rows, [](const R& r) -> const Uuid& { return r.order_id; });
  f.optional_id("parent_id", rows, [](const R& r) -> const std::optional<Uuid>& { return r.parent_id; });
  f.optional_id("oco_group", rows, [](const R& r) -> const std::optional<Uuid>& { return r.oco_group; });
  f.text("status", rows, [](const R& r) { return sdk::quant::as_str(r.status); });
  f.text("cause", rows, [](const R& r) { return as_str(r.cause); });
  f.id("ticker", rows, [](const R& r) -> const Uuid& { return r.ticker; });
  f.text("side", rows, [](const R& r) { return sdk::quant::as_str(r.side); });
  f.text("order_type", rows, [](const R& r) { return r.order_type.as_str(); });
  f.f64("quantity", rows, [](const R& r) { return r.quantity; });
  f.optional_f64("limit_price", rows, [](const R& r) { return r.limit_price; });
  f.optional_f64("trigger_price", rows, [](const R& r) { return r.trigger_price; });
  f.text("time_in_force", rows, [](const R& r) { return time_in_force_text(r.time_in_force); });
  f.optional_time("deadline", rows, [](const R& r) { return optional_ms(r.deadline); });
  f.optional_f64("fill_price", rows, [](const R& r) { return r.fill_price; });
  f.optional_f64("fill_quantity", rows, [](const R& r) { return r.fill_quantity; });
  f.optional_f64("fee", rows, [](const R& r) { return r.fee; });
  f.optional_id("fee_asset", rows, [](const R& r) -> const std::optional<Uuid>& { return r.fee_asset; });
  // The two returns have different types, std::nullopt and a text, so the lambda does not compile
  // without its declared return type. The check must come before the dereference.
  f.optional_text("liquidity", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.liquidity) return std::nullopt;
    return as_str(*r.liquidity);
  });
  f.f64("filled_quantity", rows, [](const R& r) { return r.filled_quantity; });
  f.f64("remaining_quantity", rows, [](const R& r) { return r.remaining_quantity; });
  f.optional_id("collateral_asset", rows, [](const R& r) -> const std::optional<Uuid>& { return r.collateral_asset; });
  f.optional_f64("collateral_delta", rows, [](const R& r) { return r.collateral_delta; });
  f.f64("leverage", rows, [](const R& r) { return r.leverage; });
  f.f64("margin_level", rows, [](const R& r) { return r.margin_level; });
  return f;
}

// A decision may lack ticker, side, order type, quantity and time in force, which are plain fields
// in an order event. Those columns are therefore optional here although they carry the same names
// as in orders_frame.
Frame decisions_frame(std::span<const DecisionRecord> rows) {
  using R = DecisionRecord;
  Frame f(rows.size());
  key_columns(f, rows);
  f.id("algorithm", rows, [](const R& r) -> const Uuid& { return r.algorithm; });
  f.text("action", rows, [](const R& r) { return as_str(r.action); });
  f.distinct_id("order_id", rows, [](const R& r) -> const Uuid& { return r.order_id; });
  f.optional_id("parent_id", rows, [](const R& r) -> const std::optional<Uuid>& { return r.parent_id; });
  f.optional_id("oco_group", rows, [](const R& r) -> const std::optional<Uuid>& { return r.oco_group; });
  f.optional_id("ticker", rows, [](const R& r) -> const std::optional<Uuid>& { return r.ticker; });
  f.optional_text("side", rows, [](const R& r) -> std::optional<std::string_view> {
    if (!r.side) return std::nullopt;
    return sdk::quant::as_str(*r.side);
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

// Here order_id is optional, since an account event need not belong to an order, and it goes
// through optional_id rather than the distinct_id of the other two journals.
Frame account_frame(std::span<const AccountEvent> rows) {
  using R = AccountEvent;
  Frame f(rows.size());
  key_columns(f, rows);
  f.id("algorithm", rows, [](const R& r) -> const Uuid& { return r.algorithm; });
  f.text("kind", rows, [](const R& r) { return as_str(r.kind); });
  f.optional_id("asset", rows, [](const R& r) -> const std::optional<Uuid>& { return r.asset; });
  f.optional_f64("amount", rows, [](const R& r) { return r.amount; });
  f.optional_id("order_id", rows, [](const R& r) -> const std::optional<Uuid>& { return r.order_id; });
  f.f64("assets", rows, [](const R& r) { return r.assets; });
  f.f64("liabilities", rows, [](const R& r) { return r.liabilities; });
  f.f64("equity", rows, [](const R& r) { return r.equity; });
  f.f64("margin_level", rows, [](const R& r) { return r.margin_level; });
  return f;
}

}  // namespace qv::engine::core::journal::detail

namespace qv::engine::core::journal {

namespace {

// The column as the Parquet reader describes the column our writer makes of the type.
columnar::ColumnInfo stored_info(const columnar::Column& column) {
  columnar::ColumnInfo info;
  info.name = column.name;
  info.nullable = column.nullable;
  // Timestamps, signed and unsigned integers share the physical type INT64, and only the logical
  // type tells them apart. There is no default branch: a new column type needs a case here, or
  // both type texts keep their initial values.
  switch (column.type) {
    case columnar::ColumnType::timestamp_ms:
      info.physical_type = "INT64";
      // The reader's wording is spelled out in full, so a reader that words it differently needs
      // the same change here.
      info.logical_type = "Timestamp(isAdjustedToUTC=true, timeUnit=milliseconds, is_from_converted_type=false, "
                          "force_set_converted_type=false)";
      break;
    case columnar::ColumnType::float64:
      info.physical_type = "DOUBLE";
      // The absence of a logical type is the word None, not an empty text.
      info.logical_type = "None";
      break;
    case columnar::ColumnType::int64:
      info.physical_type = "INT64";
      info.logical_type = "None";
      break;
    case columnar::ColumnType::uint64:
      info.physical_type = "INT64";
      info.logical_type = "Int(bitWidth=64, isSigned=false)";
      break;
    case columnar::ColumnType::utf8:
      info.physical_type = "BYTE_ARRAY";
      info.logical_type = "String";
      break;
  }
  return info;
}

// The validity flags are copied as they are, and the values are repacked according to the element
// type the variant holds at run time.
columnar::ColumnData stored_data(const columnar::ColumnValues& column) {
  columnar::ColumnData data;
  data.valid.assign(column.valid.begin(), column.valid.end());
  std::visit(
      [&](const auto& values) {
        using V = typename std::remove_cvref_t<decltype(values)>::value_type;
        // Texts are packed into one buffer, and the offset pushed for each is the position where
        // it ends. The values buy and sell give the data buysell and push the offsets 3 and 7; an
        // empty text repeats the offset before it. Copying the characters also matters for
        // string_view elements, which do not own what they point to.
        if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
          columnar::StringColumn text;
          for (const auto& value : values) {
            text.data.append(value);
            text.offsets.push_back(text.data.size());
          }
          data.values = std::move(text);
        } else {
          // V is the source's own element type, so numbers are copied without conversion.
          data.values = std::vector<V>(values.begin(), values.end());
        }
      },
      column.values);
  return data;
}

}  // namespace

// The frame is local and is gone when the table is returned, so the table has to hold copies of
// the values.
Table orders_table(std::span<const OrderEvent> rows) {
  const detail::Frame frame = detail::orders_frame(rows);
  Table table;
  table.rows = frame.rows();
  // Schema entries and values are matched by index alone, and columns[i] of the table describes
  // data[i].
  for (std::size_t i = 0; i < frame.schema().columns.size(); ++i) {
    table.columns.push_back(stored_info(frame.schema().columns[i]));
    table.data.push_back(stored_data(frame.columns()[i]));
  }
  return table;
}

}  // namespace qv::engine::core::journal

/*
 * Answers what one algorithm instance did on one ticker in a finished run: its orders, and its
 * buys and sells paired into round trips. run_actions settles the time window and reads the order
 * journal into one table, over which two folds run side by side: one builds an action per order,
 * the other pairs fills oldest first. Both walk the rows in seq order and apply the window only
 * after the whole table is folded, since a row outside it can still bear on a record inside it.
 * actions_page gathers the results and to_json writes them, long pages in slices. Texts are held
 * as views into the table, which must outlive the folds.
 */
#include "quarvelline/engine/core/runner/queries/run_actions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "columns.h"
#include "order_parts.h"
#include "query_json.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/large_pages.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/feed_file.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/queries/query_sources.h"

namespace qv::engine::core::runner::queries {
namespace {

using detail::ColumnKind;
using records::RunnerError;

constexpr log::Target kJournal("JOURNAL");
constexpr log::Target kRunner("RUNNER");
// A share of a tranche's opening quantity, not an absolute amount: a tranche opened at 8 counts as
// closed once at most 8 · 2^-52 = 2^-49 of it remains, so a rounding remainder of that size does
// not hold it open.
constexpr double kCloseTolerance = 2.220446049250313e-16;  // 2^-52

// Runs body(0) .. body(count - 1) on the compute arena (one after another on this thread without
// one); an exception thrown by one is thrown again here once all have ended.
template <class Body>
void in_parallel(compute::ComputeArena* arena, std::size_t count, Body body) {
  // Bodies may run at the same time, so every caller here gives each index a slot or byte range of
  // its own to write, and reads the results only after this returns.
  if (auto failed = compute::for_each_index(arena, count, body)) std::rethrow_exception(failed);
}

// The orders journal bound by name and type.
struct OrderColumns {
  detail::U64Column seq;
  detail::I64Column timestamp, deadline;
  detail::TextColumn algorithm, order_id, parent_id, oco_group, status, cause, ticker, side, order_type,
      time_in_force, fee_asset;
  detail::F64Column quantity, limit_price, trigger_price, fill_price, fill_quantity, fee, filled_quantity, leverage,
      margin_level;
  std::size_t rows = 0;
};

// Binds the columns both folds read. A column that cannot be bound makes the whole read fail as a
// data error, before a single row is looked at.
Result<OrderColumns, RunnerError> read_order_rows(const journal::Table& table) {
  OrderColumns c;
  c.rows = static_cast<std::size_t>(table.rows);
  std::optional<std::string> failure;
  // Does nothing once a column has failed, so the calls below can stand in a plain list and the
  // error told is that of the first failing column in their order. The value type to bind is
  // deduced from the column the result goes into.
  const auto take = [&](auto& into, std::string_view name, ColumnKind kind, bool optional = false) {
    if (failure) return;
    using Values = std::remove_cvref_t<decltype(*into.values)>;
    auto bound = detail::bind<Values>(table, name, kind, optional);
    if (!bound) {
      failure = bound.error();
      return;
    }
    into = *bound;
  };
  take(c.seq, "seq", ColumnKind::u64);
  take(c.timestamp, "timestamp", ColumnKind::time_ms);
  take(c.deadline, "deadline", ColumnKind::time_ms);
  take(c.algorithm, "algorithm", ColumnKind::text);
  take(c.order_id, "order_id", ColumnKind::text);
  take(c.parent_id, "parent_id", ColumnKind::text);
  take(c.oco_group, "oco_group", ColumnKind::text);
  take(c.status, "status", ColumnKind::text);
  take(c.cause, "cause", ColumnKind::text);
  take(c.ticker, "ticker", ColumnKind::text);
  take(c.side, "side", ColumnKind::text);
  take(c.order_type, "order_type", ColumnKind::text);
  take(c.time_in_force, "time_in_force", ColumnKind::text);
  take(c.fee_asset, "fee_asset", ColumnKind::text);
  take(c.quantity, "quantity", ColumnKind::f64);
  take(c.limit_price, "limit_price", ColumnKind::f64);
  take(c.trigger_price, "trigger_price", ColumnKind::f64);
  take(c.fill_price, "fill_price", ColumnKind::f64);
  take(c.fill_quantity, "fill_quantity", ColumnKind::f64);
  take(c.fee, "fee", ColumnKind::f64);
  take(c.filled_quantity, "filled_quantity", ColumnKind::f64);
  // The two columns bound as optional. For a row without a leverage PartFold::take puts 1.0;
  // without a margin level it leaves that member as constructed.
  take(c.leverage, "leverage", ColumnKind::f64, true);
  take(c.margin_level, "margin_level", ColumnKind::f64, true);
  if (failure) return std::unexpected(RunnerError::data(*failure));
  return c;
}

// Row positions sorted by seq (stable), rows without a seq last in table order.
std::vector<std::size_t> row_order(const OrderColumns& c) {
  std::vector<std::size_t> order(c.rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  bool sorted = true;  // a journal as its writer left it: every seq present, ascending
  for (std::size_t r = 0; r < c.rows && sorted; ++r) {
    // The seq of r - 1 can be read without a check: the loop reaches r only if that row had one.
    // Equal neighbours count as sorted, as the stable sort would leave them where they are.
    sorted = c.seq.valid(r) && (r == 0 || (*c.seq.values)[r - 1] <= (*c.seq.values)[r]);
  }
  if (sorted) return order;
  // A row with a seq goes before one without, and two without compare as equal. That keeps the
  // comparison a strict weak ordering, which the sort requires, and leaves rows without a seq in
  // table order.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    const bool va = c.seq.valid(a);
    const bool vb = c.seq.valid(b);
    if (va != vb) return va;
    if (!va) return false;
    return (*c.seq.values)[a] < (*c.seq.values)[b];
  });
  return order;
}

// The row number in the message is the zero-based position in the table, not the seq and not the
// position in the sorted order.
RunnerError has_no(std::size_t row, std::string_view column) {
  return RunnerError::validation(fmt::format("Journal row {} has no {}", row, column));
}
RunnerError not_an_id(std::string_view column, std::string_view text) {
  return RunnerError::validation(fmt::format("Journal column {} holds {}, which is not an id", column, text));
}

// A null cell gives none, which leaves it to the caller whether that is an error (ticker, status,
// side) or a plain absence (parent_id, oco_group). The text is a view, not a copy.
std::optional<std::string_view> text_at(const detail::TextColumn& column, std::size_t row) {
  if (!column.valid(row)) return std::nullopt;
  return column.values->at(row);
}
std::optional<double> number_at(const detail::F64Column& column, std::size_t row) {
  if (!column.valid(row)) return std::nullopt;
  return (*column.values)[row];
}

// The range is checked before the conversion, so a corrupt number turns into a validation error
// naming the value and does not reach instant_of_ms.
Result<Instant, RunnerError> time_of(std::int64_t ms) {
  if (!detail::millis_in_range(ms)) {
    return std::unexpected(
        RunnerError::validation(fmt::format("Journal holds {} as a timestamp, which is out of range", ms)));
  }
  return detail::instant_of_ms(ms);
}

Result<Instant, RunnerError> row_time(const OrderColumns& c, std::size_t row) {
  if (!c.timestamp.valid(row)) {
    return std::unexpected(RunnerError::validation(fmt::format("Journal row {} has no timestamp", row)));
  }
  return time_of((*c.timestamp.values)[row]);
}

// For ids a row must have: a null cell and an unreadable text both fail, with different messages.
Result<Uuid, RunnerError> id_at(const detail::TextColumn& column, std::size_t row, std::string_view name) {
  auto text = text_at(column, row);
  if (!text) return std::unexpected(has_no(row, name));
  auto id = Uuid::read(*text);
  if (!id) return std::unexpected(not_an_id(name, *text));
  return *id;
}

// For ids a row may lack: a null cell gives none without an error, but a text that is present and
// does not read as an id still fails.
Result<std::optional<Uuid>, RunnerError> optional_id_at(const detail::TextColumn& column, std::size_t row,
                                                               std::string_view name) {
  auto text = text_at(column, row);
  if (!text) return std::optional<Uuid>{};
  auto id = Uuid::read(*text);
  if (!id) return std::unexpected(not_an_id(name, *text));
  return std::optional<Uuid>(*id);
}

// Tells whether an order with this status is still being worked. The answer is no for every other
// text, including one the enum does not know, and PartFold::take then treats the row as resolving
// the order.
bool keeps_working(std::string_view status) {
  using S = sdk::quant::OrderStatus;
  return status == sdk::quant::as_str(S::pending) || status == sdk::quant::as_str(S::open) ||
         status == sdk::quant::as_str(S::partially_filled);
}

// The id texts of a column read once each while the same text repeats row after row (a fee
// asset, say); the error as `optional_id_at` gives it.
class IdMemo {
 public:
  // Remembers only the last text read: A, A, null, A is parsed once, as a null row leaves the memo
  // alone, while A, B, A is parsed three times. A text that fails to parse is not remembered. The
  // memo changes as it is used, so it must not be shared between threads; each fold has its own.
  Result<std::optional<Uuid>, RunnerError> at(const detail::TextColumn& column, std::size_t row,
                                                     std::string_view name) {
    auto text = text_at(column, row);
    if (!text) return std::optional<Uuid>{};
    if (!last_ || *text != text_) {
      auto id = Uuid::read(*text);
      if (!id) return std::unexpected(not_an_id(name, *text));
      text_ = *text;
      last_ = *id;
    }
    return last_;
  }

 private:
  // A view into the column's text, valid only as long as the table is; last_ is the id read from
  // it, and none until a first text has been read.
  std::string_view text_;
  std::optional<Uuid> last_;
};

// Order ids are hashed a word at a time (the library's hash of a text takes it byte by byte).
struct TextHash {
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The half-open range [from_ms, to_ms) in whole milliseconds: with 1000 and 2000, a time at 1000
// is in and one at 2000 is out, so adjoining windows do not both hold the same order.
struct Window {
  std::int64_t from_ms;
  std::int64_t to_ms;
  bool holds(Instant at) const {
    const std::int64_t ms = detail::ms_of(at);
    return from_ms <= ms && ms < to_ms;
  }
};
Window window_ms(const ActionWindow& window) { return {detail::ms_of(window.from), detail::ms_of(window.to)}; }

}  // namespace

// The reverse of as_str, found by comparing the text with the name of each listed status. The
// match is exact, and an unknown text gives none. A status added to the enum has to be added to
// this list too, or its text will not be recognised.
std::optional<sdk::quant::OrderStatus> order_status_from_str(std::string_view text) {
  using S = sdk::quant::OrderStatus;
  for (S status : {S::pending, S::open, S::triggered, S::partially_filled, S::filled, S::canceled, S::rejected,
                   S::expired}) {
    if (sdk::quant::as_str(status) == text) return status;
  }
  return std::nullopt;
}

namespace {

// The orders of one part of a journal, those whose id falls to it, folded over all its rows.
struct OrderPart {
  // orders[i] belongs to created[i], and created ascends because the fold takes rows in their
  // sorted order. The merge in build_order_actions_in_parts relies on both.
  std::vector<OrderAction> orders;
  std::vector<std::size_t> created;  // the position in the row order of each order's first row
  std::size_t foreign = 0;           // rows of the ticker naming another instance, of every part
  // The first row that failed, by its position in the row order.
  std::optional<std::pair<std::size_t, RunnerError>> failure;
};

// Which part an order falls to: the high bits of its id text's hash (the look-up within the
// part mixes the hash again before it uses any).
struct PartHash {
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text) >> 32; }
};

// The fold of one part's orders, row after row. Each order's record is made in place at its
// first row; what changes row after row (the texts of the last status and cause, the fills'
// sums) is kept beside it, the texts as views into the table, and put into the record at the
// end.
class PartFold {
 public:
  // The columns and the ticker are kept by reference and the texts as views, so the caller's
  // objects must outlive the fold. parts must be at least 1, as it divides here, and k below
  // parts, or no order would fall to this fold.
  PartFold(const OrderColumns& c, std::size_t k, std::size_t parts, const Uuid& ticker, std::string_view ticker_text,
           std::string_view algorithm_text)
      : c_(c), k_(k), parts_(parts), ticker_(ticker), ticker_text_(ticker_text), algorithm_text_(algorithm_text) {
    // Room for an order per two rows, shared evenly among the parts: 100,000 rows in 4 parts give
    // 100,000 / 8 + 1 = 12,501. It is only an estimate; the containers grow past it if orders have
    // fewer rows.
    const std::size_t expected = c.rows / (2 * parts) + 1;
    reserve_large(orders_, expected);
    reserve_large(running_, expected);
    part_.created.reserve(expected);
    by_id_.reserve(expected);
  }

  // Row `row`, at `position` in the row order.
  Status<RunnerError> take(std::size_t row, std::size_t position) {
    const Uuid& ticker = ticker_;
    const std::string_view ticker_text = ticker_text_;
    const std::string_view algorithm_text = algorithm_text_;
    auto row_ticker = text_at(c_.ticker, row);
    if (!row_ticker) return std::unexpected(has_no(row, "ticker"));
    if (*row_ticker != ticker_text) return {};
    auto row_algorithm = text_at(c_.algorithm, row);
    if (!row_algorithm) return std::unexpected(has_no(row, "algorithm"));
    // Counted before the row is assigned to a part, so each part that runs to the end arrives at
    // the same number and the caller can read it from any one of them without adding up.
    if (*row_algorithm != algorithm_text) ++part_.foreign;
    auto order_text = text_at(c_.order_id, row);
    if (!order_text) return std::unexpected(has_no(row, "order_id"));
    // Every row of an order carries the same id text and so falls to the same part, which is what
    // lets the parts fold without sharing state. With a single part the hash is not computed.
    if (parts_ > 1 && PartHash{}(*order_text) % parts_ != k_) return {};
    auto at = row_time(c_, row);
    if (!at) return std::unexpected(std::move(at.error()));
    auto status = text_at(c_.status, row);
    if (!status) return std::unexpected(has_no(row, "status"));
    auto cause = text_at(c_.cause, row);
    if (!cause) return std::unexpected(has_no(row, "cause"));
    const bool resolves = !keeps_working(*status);

    std::size_t index = 0;
    if (auto seen = by_id_.find(*order_text); seen != by_id_.end()) {
      index = seen->second;
      OrderAction& a = orders_[index];
      ++a.events;
      // filled_quantity is taken as the journal's running figure: the latest row that has one
      // replaces the value, and a row without one leaves it. The sums of the single fills are kept
      // apart, in Running.
      if (auto filled = number_at(c_.filled_quantity, row)) a.filled_quantity = *filled;
      // The first resolving row sets the time and later ones leave it: resolved at t1 and reported
      // again at t2 stays at t1, even though status and cause follow the last row.
      if (resolves && !a.resolved_at) a.resolved_at = *at;
    } else {
      // Everything about a new order that can fail is read before its record is made. orders_,
      // running_ and created therefore grow together and keep equal lengths, which finish() and
      // the merge index by.
      auto id = Uuid::read(*order_text);
      if (!id) return std::unexpected(not_an_id("order_id", *order_text));
      auto parent = optional_id_at(c_.parent_id, row, "parent_id");
      if (!parent) return std::unexpected(std::move(parent.error()));
      auto group = optional_id_at(c_.oco_group, row, "oco_group");
      if (!group) return std::unexpected(std::move(group.error()));
      auto side = text_at(c_.side, row);
      if (!side) return std::unexpected(has_no(row, "side"));
      auto type = text_at(c_.order_type, row);
      if (!type) return std::unexpected(has_no(row, "order_type"));
      auto tif = text_at(c_.time_in_force, row);
      if (!tif) return std::unexpected(has_no(row, "time_in_force"));
      std::optional<Instant> deadline;
      if (c_.deadline.valid(row)) {
        auto read = time_of((*c_.deadline.values)[row]);
        if (!read) return std::unexpected(std::move(read.error()));
        deadline = *read;
      }
      OrderAction& a = orders_.emplace_back();
      running_.emplace_back();
      part_.created.push_back(position);
      a.order_id = *id;
      a.parent_id = *parent;
      a.oco_group = *group;
      a.side = *side;
      a.order_type = *type;
      a.time_in_force = *tif;
      a.submitted_at = *at;
      if (resolves) a.resolved_at = *at;
      a.ticker = ticker;
      // NaN stands for a quantity the journal does not give, so that it cannot be taken for an
      // order of zero. A missing filled quantity does mean zero, and a missing leverage means 1.
      a.quantity = number_at(c_.quantity, row).value_or(std::numeric_limits<double>::quiet_NaN());
      a.limit_price = number_at(c_.limit_price, row);
      a.trigger_price = number_at(c_.trigger_price, row);
      a.deadline = deadline;
      a.filled_quantity = number_at(c_.filled_quantity, row).value_or(0.0);
      a.leverage = number_at(c_.leverage, row).value_or(1.0);
      // An infinite or NaN margin level is dropped as if the journal had none.
      if (auto margin = number_at(c_.margin_level, row); margin && std::isfinite(*margin)) a.margin_level = *margin;
      a.events = 1;
      index = orders_.size() - 1;
      by_id_.emplace(*order_text, index);
    }

    // Looked up again by index because both branches end here, and a reference taken before
    // emplace_back could dangle once the vector has grown.
    OrderAction& w = orders_[index];
    Running& r = running_[index];
    r.status = *status;
    r.cause = *cause;
    auto price = number_at(c_.fill_price, row);
    auto quantity = number_at(c_.fill_quantity, row);
    // A row counts as a fill only with both a price and a quantity; a row that merely changes the
    // status has neither effect on the sums nor on the count.
    if (price && quantity) {
      r.notional += *price * *quantity;
      r.filled += *quantity;
      // Must run before fill_count goes up, as a count of zero marks the first fill. Prices 10, 10
      // keep one_price true; 10, 13, 10 turn it false at the second fill, and it stays false.
      r.one_price = w.fill_count == 0 || (r.one_price && r.first_price == *price);
      if (w.fill_count == 0) r.first_price = *price;
      ++w.fill_count;
    }
    auto fee_asset = fee_assets_.at(c_.fee_asset, row, "fee_asset");
    if (!fee_asset) return std::unexpected(std::move(fee_asset.error()));
    auto fee = number_at(c_.fee, row);
    // Fees are summed per asset, since amounts in different assets cannot be added. The list is
    // searched from the front and keeps the order in which assets first appeared. A fee without an
    // asset, or an asset without a fee, adds nothing.
    if (*fee_asset && fee) {
      auto entry = std::ranges::find(w.fees, **fee_asset, &AssetAmount::asset);
      if (entry == w.fees.end()) {
        w.fees.push_back({**fee_asset, *fee});
      } else {
        entry->amount += *fee;
      }
    }
    return {};
  }

  // Ends the fold and gives up its contents, so it is called on an rvalue and only once. Fills of
  // 2 at 10 and 1 at 13 have a notional of 33 over 3 and average 11. An order whose fills sum to
  // nothing gets no average price.
  OrderPart finish() && {
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      OrderAction& a = orders_[i];
      const Running& r = running_[i];
      a.status = r.status;
      a.cause = r.cause;
      // Fills at one price average to that price, not to (p·q)/q rounded twice.
      if (r.filled > 0) a.average_fill_price = r.one_price ? r.first_price : r.notional / r.filled;
    }
    part_.orders = std::move(orders_);
    return std::move(part_);
  }

  // Keeps the position in the sorted order, not the table row, because that is what can be
  // compared between parts.
  void failed(std::size_t position, RunnerError error) { part_.failure.emplace(position, std::move(error)); }

 private:
  // Kept in a vector parallel to orders_: running_[i] belongs to orders_[i].
  struct Running {
    std::string_view status, cause;
    double notional = 0.0;
    double filled = 0.0;
    double first_price = 0.0;
    bool one_price = false;  // every fill so far at first_price
  };
  const OrderColumns& c_;
  std::size_t k_;
  std::size_t parts_;
  const Uuid& ticker_;
  std::string_view ticker_text_;
  std::string_view algorithm_text_;
  OrderPart part_;
  std::vector<OrderAction> orders_;
  std::vector<Running> running_;
  // Maps an order's id text to its index in orders_. An index stays right when the vector grows,
  // where a pointer would not, and the keys are views into the table, so no id text is copied.
  boost::unordered_flat_map<std::string_view, std::size_t, TextHash> by_id_;
  IdMemo fee_assets_;
};

// Stops at the first row that fails and hands back the records made so far together with the
// failure; the caller must look at the failure before it uses them.
OrderPart fold_order_part(const OrderColumns& c, std::span<const std::size_t> rows, std::size_t k, std::size_t parts,
                          const Uuid& ticker, std::string_view ticker_text, std::string_view algorithm_text) {
  PartFold fold(c, k, parts, ticker, ticker_text, algorithm_text);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto taken = fold.take(rows[i], i); !taken) {
      fold.failed(i, std::move(taken.error()));
      break;
    }
  }
  return std::move(fold).finish();
}

// Journals of more rows are folded in parts side by side.
constexpr std::size_t kPartsAbove = 65'536;
constexpr std::size_t kParts = 4;

}  // namespace

namespace detail {

// Folds the orders in `parts` independent folds, merges them by first row, keeps those submitted
// in the window and returns them sorted by submission time. An order lies wholly in one part, so
// its sums are added in the same sequence whatever the number of parts, and the result does not
// depend on it.
Result<std::vector<OrderAction>, RunnerError> build_order_actions_in_parts(const journal::Table& table,
                                                                                  const Uuid& algorithm,
                                                                                  const Uuid& ticker,
                                                                                  const ActionWindow& window,
                                                                                  std::size_t parts,
                                                                                  compute::ComputeArena* arena) {
  auto bound = read_order_rows(table);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const OrderColumns& c = *bound;
  const std::string ticker_text = ticker.to_string();
  const std::string algorithm_text = algorithm.to_string();
  const std::vector<std::size_t> rows = row_order(c);
  // Zero parts would leave no fold to run, and the code below reads folded[0].
  parts = std::max<std::size_t>(parts, 1);
  std::vector<OrderPart> folded(parts);
  in_parallel(arena, parts, [&](std::size_t k) {
    folded[k] = fold_order_part(c, rows, k, parts, ticker, ticker_text, algorithm_text);
  });
  // The row that failed first in the row order, as one fold over all rows would have met it.
  OrderPart* first_failure = nullptr;
  for (auto& part : folded) {
    if (part.failure && (first_failure == nullptr || part.failure->first < first_failure->failure->first)) {
      first_failure = &part;
    }
  }
  if (first_failure != nullptr) return std::unexpected(std::move(first_failure->failure->second));
  // The number from the first part is enough: every part counts all such rows, so a sum over the
  // parts would report them several times. This has to come after the failure check, as a fold
  // that stopped early has counted only up to that point.
  if (const std::size_t foreign = folded[0].foreign; foreign != 0) {
    kJournal.warn(
        "{} journal row(s) name an algorithm instance other than {}; this file was not written by that instance's "
        "writer.",
        foreign, algorithm_text);
  }

  // The orders in the order of their first rows, those submitted in the window kept.
  struct Place {
    std::size_t part;
    std::size_t index;
  };
  std::vector<Place> kept;
  std::size_t total = 0;
  for (const auto& part : folded) total += part.orders.size();
  kept.reserve(total);
  std::vector<std::size_t> next(parts, 0);
  const Window in = window_ms(window);
  // Merges the parts by the position of each order's first row; next[k] is how many orders of part
  // k have been placed. With first rows {0, 3} in part 0 and {1, 2} in part 1, the picks are part
  // 0, part 1 twice, then part 0. `from == parts` means no candidate yet, and since n stays below
  // total one is always found.
  for (std::size_t n = 0; n < total; ++n) {
    std::size_t from = parts;
    for (std::size_t k = 0; k < parts; ++k) {
      if (next[k] == folded[k].orders.size()) continue;
      if (from == parts || folded[k].created[next[k]] < folded[from].created[next[from]]) from = k;
    }
    const std::size_t index = next[from]++;
    if (in.holds(folded[from].orders[index].submitted_at)) {
      kept.push_back({from, index});
    }
  }
  const auto submitted = [&](const Place& p) { return folded[p.part].orders[p.index].submitted_at; };
  // Seq order need not be time order, so the times are checked and sorted only if needed. The sort
  // is stable: orders submitted at the same instant stay in the order of their first rows.
  const bool sorted = std::ranges::is_sorted(kept, {}, submitted);
  // With one part, nothing dropped and nothing to reorder, the part's own vector already is the
  // answer and no record has to be moved.
  if (parts == 1 && sorted && kept.size() == total) return std::move(folded[0].orders);
  if (!sorted) std::ranges::stable_sort(kept, {}, submitted);
  // The records are moved into their places in as many parts as folded them.
  std::vector<OrderAction> out;
  reserve_large(out, kept.size());
  // The elements must exist before the parallel loop, as its tasks assign by index and could not
  // append to one vector together.
  out.resize(kept.size());
  in_parallel(arena, parts, [&](std::size_t k) {
    // The ranges adjoin without gap or overlap: 10 records in 4 parts split at 0, 2, 5, 7, 10. A
    // record appears once in kept, so no two tasks move from the same one.
    for (std::size_t i = kept.size() * k / parts; i < kept.size() * (k + 1) / parts; ++i) {
      out[i] = std::move(folded[kept[i].part].orders[kept[i].index]);
    }
  });
  return out;
}

}  // namespace detail

// Up to and including 65,536 rows the table is folded in one part, from 65,537 on in four.
Result<std::vector<OrderAction>, RunnerError> build_order_actions(const journal::Table& table,
                                                                         const Uuid& algorithm, const Uuid& ticker,
                                                                         const ActionWindow& window,
                                                                         compute::ComputeArena* arena) {
  return detail::build_order_actions_in_parts(table, algorithm, ticker, window,
                                              table.rows > kPartsAbove ? kParts : 1, arena);
}

// Pairs the instance's fills first in, first out: a buy opens a tranche, and a sell uses up the
// oldest open ones. After buys of 2 at 100 and 1 at 120, a sell of 3 at 130 closes two trips, with
// pnl 260 - 200 = 60 and 130 - 120 = 10. Trips come out in the order they closed; a tranche still
// open at the end is not reported.
Result<RoundTrips, RunnerError> pair_round_trips(const journal::Table& table, const Uuid& algorithm,
                                                        const Uuid& ticker, const ActionWindow& window,
                                                        const market_data::MarketCatalog& catalog) {
  const sdk::market::Ticker* known = catalog.ticker(ticker);
  // The catalog entry tells the base and quote assets, without which a fee cannot be set against a
  // quantity or an amount. An unknown ticker gives no trips instead of an error, so the orders
  // themselves can still be returned.
  if (known == nullptr) {
    kJournal.warn("Ticker {} is not in the catalog; its fills cannot be paired into round trips.", ticker.to_string());
    return RoundTrips{};
  }
  auto bound = read_order_rows(table);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const OrderColumns& c = *bound;
  const std::string ticker_text = ticker.to_string();
  const std::string algorithm_text = algorithm.to_string();

  // What is left of one buy: remaining falls with each sell while quantity keeps the opening
  // amount, which the closing tolerance is measured against. proceeds and closed_by grow until the
  // tranche closes.
  struct OpenTranche {
    std::vector<ClosingFill> closed_by;
    Uuid opened_by;
    double remaining = 0.0;
    double quantity = 0.0;
    double cost = 0.0;
    double proceeds = 0.0;
    Instant opened_at{};
  };
  std::deque<OpenTranche> open;
  IdMemo fee_assets;
  RoundTrips out;
  std::vector<ActionRoundTrip> closed;

  for (std::size_t row : row_order(c)) {
    auto row_ticker = text_at(c.ticker, row);
    if (!row_ticker) return std::unexpected(has_no(row, "ticker"));
    if (*row_ticker != ticker_text) continue;
    auto row_algorithm = text_at(c.algorithm, row);
    if (!row_algorithm) return std::unexpected(has_no(row, "algorithm"));
    if (*row_algorithm != algorithm_text) continue;
    auto price = number_at(c.fill_price, row);
    auto quantity = number_at(c.fill_quantity, row);
    // Rows without a usable fill are skipped here, before the order id, time and side are read, so
    // a missing value in those cells is no error on a row that has nothing to pair. The negated
    // form also catches NaN.
    if (!price || !quantity || !(std::isfinite(*price) && *price > 0) || !(std::isfinite(*quantity) && *quantity > 0)) {
      continue;
    }
    auto order = id_at(c.order_id, row, "order_id");
    if (!order) return std::unexpected(std::move(order.error()));
    auto at = row_time(c, row);
    if (!at) return std::unexpected(std::move(at.error()));
    const double fee = number_at(c.fee, row).value_or(0.0);
    auto fee_asset = fee_assets.at(c.fee_asset, row, "fee_asset");
    if (!fee_asset) return std::unexpected(std::move(fee_asset.error()));
    auto side = text_at(c.side, row);
    if (!side) return std::unexpected(has_no(row, "side"));

    if (*side == "buy") {
      // A fee charged in the base asset comes out of what was bought: buying 2 with a fee of 0.01
      // in base opens a tranche of 1.99. If the fee eats the whole quantity, no tranche is opened.
      const double net = (*fee_asset && **fee_asset == known->base) ? *quantity - fee : *quantity;
      if (net > 0) {
        open.push_back({{}, *order, net, net, *price * *quantity, 0.0, *at});
      }
    } else if (*side == "sell") {
      // A fee in the quote asset lowers what the sale brought in: 2 at 110 with a fee of 1 yields
      // 219.
      const double proceeds = (*fee_asset && **fee_asset == known->quote) ? *price * *quantity - fee : *price * *quantity;
      double rest = *quantity;
      while (rest > 0) {
        // More was sold than the journal shows bought. The rest is reported as a quantity of its
        // own, as there is no cost to set it against.
        if (open.empty()) {
          out.unattributed_quantity += rest;
          break;
        }
        OpenTranche& front = open.front();
        const double take = std::isnan(front.remaining) ? rest : std::min(rest, front.remaining);
        // The sale's proceeds are shared out by quantity, measured against the whole sale and not
        // against what is left of it: from 219 for 2 sold, a tranche giving 1 gets 109.5. The
        // share of an unattributed rest goes to no trip.
        front.proceeds += proceeds * take / *quantity;
        front.remaining -= take;
        front.closed_by.push_back({*order, *at, *price, take});
        rest -= take;
        // If the tranche was the smaller side, take equals what remained and the remainder is
        // exactly zero; the tolerance matters when the sell was the smaller side and left a
        // rounding crumb.
        if (front.remaining <= front.quantity * kCloseTolerance) {
          // The list of closing fills is moved out of the tranche, so the tranche has to be
          // dropped right after and not read again.
          closed.push_back({front.opened_by, front.opened_at, *at, front.quantity, front.cost, front.proceeds,
                            front.proceeds - front.cost, std::move(front.closed_by)});
          open.pop_front();
        }
      }
    } else {
      kJournal.warn("A fill row of {} on {} has side {}; it is not paired.", algorithm_text, ticker_text, *side);
    }
  }
  const Window in = window_ms(window);
  // The window is applied to finished trips, by their opening time. Leaving rows out earlier would
  // change the pairing: a sell inside the window could then close the wrong buy.
  // unattributed_quantity covers the whole table, whatever the window.
  for (auto& trip : closed) {
    if (in.holds(trip.opened_at)) out.round_trips.push_back(std::move(trip));
  }
  return out;
}

Result<FoldedActions, RunnerError> fold_order_journal(files::FileSystem& fs,
                                                             std::span<const std::filesystem::path> files, bool merged,
                                                             const Uuid& algorithm, const Uuid& ticker,
                                                             const ActionWindow& window,
                                                             const market_data::MarketCatalog& catalog,
                                                             compute::ComputeArena* arena) {
  auto table = journal::read_journal(fs, files, merged, order_journal_columns(), arena);
  if (!table) return std::unexpected(RunnerError::broker_adapter(table.error().message()));
  // A successful read may still yield no table; that gives an empty result, not an error.
  if (!*table) return FoldedActions{};
  // The two folds read the table side by side; the actions' failure is told first, as when
  // they ran one after the other.
  std::optional<Result<std::vector<OrderAction>, RunnerError>> actions;
  std::optional<Result<RoundTrips, RunnerError>> trips;
  // Each task fills one of the two optionals, and both are set once this returns: if a task threw,
  // the exception leaves from here and the lines below do not run. The table is only read, so the
  // folds can share it.
  in_parallel(arena, 2, [&](std::size_t k) {
    if (k == 0) {
      actions = build_order_actions(**table, algorithm, ticker, window, arena);
    } else {
      trips = pair_round_trips(**table, algorithm, ticker, window, catalog);
    }
  });
  if (!*actions) return std::unexpected(std::move(actions->error()));
  if (!*trips) return std::unexpected(std::move(trips->error()));
  return FoldedActions{std::move(**actions), std::move(**trips)};
}

// Expects the actions sorted by submission time, as build_order_actions returns them: the first
// and last then bound the page. from and to therefore tell the times of the orders found, not the
// window asked for, and keep their initial values if there are none.
ActionsPage actions_page(const Uuid& algorithm, const Uuid& ticker, FoldedActions folded) {
  ActionsPage page;
  page.algorithm_id = algorithm;
  page.ticker_id = ticker;
  page.actions = std::move(folded.actions);
  page.round_trips = std::move(folded.trips.round_trips);
  page.unattributed_quantity = folded.trips.unattributed_quantity;
  if (!page.actions.empty()) {
    page.from = page.actions.front().submitted_at;
    page.to = page.actions.back().submitted_at;
  }
  return page;
}

namespace {

// The time the recorded feeds of the live sources cover, merged; none when none was recorded.
Result<std::optional<std::pair<Instant, Instant>>, RunnerError> recorded_feed_span(
    const RunRef& run, const std::vector<QuerySource>& sources) {
  std::optional<std::pair<Instant, Instant>> span;
  for (const auto& source : sources) {
    if (!source.description.is_live()) continue;
    const auto path = journal::feed_file_path(run.storage, run.runner, run.run, source.id);
    auto recorded = journal::read_feed_span(run.fs, path);
    if (!recorded) {
      return std::unexpected(RunnerError::io(fmt::format("Failed to read the span of the feed recorded at {}: {}",
                                                         path.string(), recorded.error().message())));
    }
    if (!*recorded) continue;
    if (!span) {
      span = **recorded;
    } else {
      span->first = std::min(span->first, (*recorded)->first);
      span->second = std::max(span->second, (*recorded)->second);
    }
  }
  return span;
}

}  // namespace

// Checks the run, then finds the instance, then settles the range, and opens the order journal
// only when there is a range to read. Each step returns its error at once.
Result<ActionsPage, RunnerError> run_actions(const RunRef& run, const RunActionsQuery& query,
                                                    const market_data::MarketCatalog& catalog,
                                                    compute::ComputeArena* arena) {
  auto info = finished_run_info(run, "its orders are");
  if (!info) return std::unexpected(std::move(info.error()));
  auto sources = find_algorithm_instance(info->runner, query.algorithm, query.ticker);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto span = merge_time_spans(*sources);
  if (!span) {
    // A run that followed live feeds only (a finished paper run): its orders lie within the
    // candles it recorded from them.
    auto recorded = recorded_feed_span(run, *sources);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    span = *recorded;
  }
  if (!span) {
    return std::unexpected(RunnerError::validation(fmt::format("Algorithm instance {} read ticker {} over no range in run {}",
                                                               query.algorithm.to_string(), query.ticker.to_string(),
                                                               run.run.to_string())));
  }
  // The query can narrow the range the instance read but not widen it: with a span of 100 to 200,
  // a query from 50 to 150 reads 100 to 150. A bound the query leaves out is taken from the span.
  const Instant from = query.from ? std::max(*query.from, span->first) : span->first;
  const Instant to = query.to ? std::min(*query.to, span->second) : span->second;
  // A query that lies wholly outside the span is answered with an empty page. This comes before
  // the journal files are looked for, so such a query does not fail for want of them.
  if (!(from < to)) return actions_page(query.algorithm, query.ticker, {});
  const auto files = journal::recording_files(
      run.fs, journal::journal_path(journal::algorithm_file_path(run.storage, run.runner, run.run, query.algorithm), "orders"));
  // No file at all is reported as not found, so it can be told from a journal that was recorded
  // and holds no orders, which gives an empty page.
  if (files.paths.empty()) {
    return std::unexpected(RunnerError::not_found(fmt::format("Run {} has no recorded order journal for algorithm {}",
                                                              run.run.to_string(), query.algorithm.to_string())));
  }
  kRunner.debug("{}/{}: reading the orders of algorithm {} on {} over [{}, {}) from {} journal file(s).",
                run.runner.to_string(), run.run.to_string(), query.algorithm.to_string(), query.ticker.to_string(),
                detail::log_time_text(from), detail::log_time_text(to), files.paths.size());
  auto folded = fold_order_journal(run.fs, files.paths, files.merged, query.algorithm, query.ticker, ActionWindow{from, to}, catalog,
                                   arena);
  if (!folded) return std::unexpected(std::move(folded.error()));
  return actions_page(query.algorithm, query.ticker, std::move(*folded));
}

namespace {

// Instants with three fraction digits (the sub-millisecond part floored, as the text form
// does); none as null.
struct OptionalMillis {
  // The two overloads let one formatter serve optional and plain time fields alike; this one
  // passes a present time on to the other.
  void write(json::Writer& writer, const std::optional<Instant>& at) const {
    if (at) {
      write(writer, *at);
    } else {
      writer.null();
    }
  }
  void write(json::Writer& writer, const Instant& at) const {
    detail::write_millis_text(writer,
                              std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count());
  }
};

}  // namespace

inline auto json_description(json::type_t<AssetAmount>) {
  return json::record<AssetAmount>("AssetAmount", json::field("asset", &AssetAmount::asset),
                                   json::field("amount", &AssetAmount::amount));
}

inline auto json_description(json::type_t<OrderAction>) {
  using A = OrderAction;
  constexpr OptionalMillis millis{};
  return json::record<A>("OrderAction",                                           //
                         json::field("order_id", &A::order_id),                   //
                         json::optional_field("parent_id", &A::parent_id),        //
                         json::optional_field("oco_group", &A::oco_group),        //
                         json::field("submitted_at", &A::submitted_at).with(millis),
                         json::field("resolved_at", &A::resolved_at).with(millis),  //
                         json::field("status", &A::status),                        //
                         json::field("cause", &A::cause),                          //
                         json::field("ticker", &A::ticker),                        //
                         json::field("side", &A::side),                            //
                         json::field("order_type", &A::order_type),                //
                         json::field("quantity", &A::quantity),                    //
                         json::optional_field("limit_price", &A::limit_price),     //
                         json::optional_field("trigger_price", &A::trigger_price),  //
                         json::field("time_in_force", &A::time_in_force),          //
                         json::field("deadline", &A::deadline).with(millis),       //
                         json::field("filled_quantity", &A::filled_quantity),      //
                         json::optional_field("average_fill_price", &A::average_fill_price),
                         json::field("fees", &A::fees),                            //
                         json::field("fill_count", &A::fill_count),                //
                         json::field("leverage", &A::leverage),                    //
                         json::optional_field("margin_level", &A::margin_level),   //
                         json::field("events", &A::events));
}

inline auto json_description(json::type_t<ClosingFill>) {
  using F = ClosingFill;
  return json::record<F>("ClosingFill", json::field("order_id", &F::order_id),
                         json::field("at", &F::at).with(OptionalMillis{}), json::field("price", &F::price),
                         json::field("quantity", &F::quantity));
}

inline auto json_description(json::type_t<ActionRoundTrip>) {
  using T = ActionRoundTrip;
  return json::record<T>("ActionRoundTrip",                                     //
                         json::field("opened_by", &T::opened_by),               //
                         json::field("opened_at", &T::opened_at).with(OptionalMillis{}),
                         json::field("closed_at", &T::closed_at).with(OptionalMillis{}),
                         json::field("quantity", &T::quantity),                 //
                         json::field("cost", &T::cost),                         //
                         json::field("proceeds", &T::proceeds),                 //
                         json::field("pnl", &T::pnl),                           //
                         json::field("closed_by", &T::closed_by));
}

// to_json depends on this description: it searches the written text for the keys \"actions\" and
// \"round_trips\" and needs them in this order. Renaming or swapping the two fields means changing
// that search as well.
inline auto json_description(json::type_t<ActionsPage>) {
  using P = ActionsPage;
  return json::record<P>("ActionsPage",                                                   //
                         json::field("algorithm_id", &P::algorithm_id),                   //
                         json::field("ticker_id", &P::ticker_id),                         //
                         json::field("from", &P::from).with(OptionalMillis{}),            //
                         json::field("to", &P::to).with(OptionalMillis{}),                //
                         json::field("actions", &P::actions),                             //
                         json::field("round_trips", &P::round_trips),                     //
                         json::field("unattributed_quantity", &P::unattributed_quantity));
}

namespace {

// The room an action and a round trip take in the reply, about: a page of a long run is tens
// of megabytes, made room for once rather than by doubling as it grows.
constexpr std::size_t kActionBytes = 640;
constexpr std::size_t kTripBytes = 384;
// Pages of more elements are written in slices side by side.
constexpr std::size_t kSliceAbove = 16'384;
constexpr std::size_t kSlices = 8;

// The elements [from, to) of `items` as the array's text writes them, without its brackets.
template <class T>
void write_elements(std::string& out, const std::vector<T>& items, std::size_t from, std::size_t to,
                    std::size_t bytes_each) {
  // Room is made from an estimate per element, and the string grows if that falls short. The
  // writer puts the commas between elements but also a bracket at each end; put_slices cuts the
  // two brackets off when it joins the slices.
  out.reserve(16 + (to - from) * bytes_each);
  json::Writer writer(out);
  writer.begin_array();
  for (std::size_t i = from; i < to; ++i) json::Codec<T>::write(writer, items[i]);
  writer.end_array();
}

}  // namespace

// Writes the page as JSON, in one go if actions and round trips together number at most 16,384,
// otherwise in slices that are joined into the same text.
std::string to_json(const ActionsPage& page, compute::ComputeArena* arena) {
  std::string out;
  if (page.actions.size() + page.round_trips.size() <= kSliceAbove) {
    // An estimate and not a limit: 100 actions and 40 trips make room for 512 + 64,000 + 15,360 =
    // 79,872 bytes.
    json::reserve_text(out, 512 + page.actions.size() * kActionBytes + page.round_trips.size() * kTripBytes);
    json::write_text(out, page);
    return out;
  }
  // A long page: its members around two empty arrays, and the arrays' elements in slices
  // written at once, then copied into their places in as many parts.
  ActionsPage frame;
  // Every member other than the two arrays has to be copied here. One added to ActionsPage and
  // forgotten in this list would keep its initial value in long pages while short ones show it
  // correctly.
  frame.algorithm_id = page.algorithm_id;
  frame.ticker_id = page.ticker_id;
  frame.from = page.from;
  frame.to = page.to;
  frame.unattributed_quantity = page.unattributed_quantity;
  std::string head;
  json::write_text(head, frame);
  constexpr std::string_view kActions = "\"actions\":[";
  constexpr std::string_view kTrips = "\"round_trips\":[";
  // The offsets just behind the two opening brackets, where the elements are to go. The search
  // expects a key, a colon and a bracket with no space between, and both must be found, as the
  // offsets are used unchecked.
  const std::size_t actions_at = head.find(kActions) + kActions.size();
  const std::size_t trips_at = head.find(kTrips) + kTrips.size();

  // Neighbouring slices share a bound, so nothing is left out or written twice: of 20 elements,
  // slice 3 takes 7 up to 10 and slice 4 starts at 10. It also divides the bytes of the final
  // copy.
  const auto bounds = [](std::size_t size, std::size_t k) { return size * k / kSlices; };
  std::array<std::string, kSlices> actions;
  std::array<std::string, kSlices> trips;
  in_parallel(arena, kSlices, [&](std::size_t k) {
    // Texts of the slice's own while they grow: no two slices write the same cache line.
    std::string mine;
    write_elements(mine, page.actions, bounds(page.actions.size(), k), bounds(page.actions.size(), k + 1),
                   kActionBytes);
    actions[k] = std::move(mine);
    // A moved-from string has no specified content, so a fresh one is put in its place before the
    // round trips are written.
    mine = std::string();
    write_elements(mine, page.round_trips, bounds(page.round_trips.size(), k), bounds(page.round_trips.size(), k + 1),
                   kTripBytes);
    trips[k] = std::move(mine);
  });

  // Where each piece goes: a slice's text without its brackets, a comma between two slices
  // that hold elements.
  struct Piece {
    std::string_view text;
    std::size_t at = 0;
  };
  std::vector<Piece> pieces;
  std::size_t size = 0;
  // Notes where a text will go without copying it yet. The views point into head, actions and
  // trips, which must stay unchanged until the copy below is done. Since size grows by exactly
  // each text's length, the pieces lie end to end and cover the whole reply.
  const auto put = [&](std::string_view text) {
    pieces.push_back({text, size});
    size += text.size();
  };
  const auto put_slices = [&](const std::array<std::string, kSlices>& slices) {
    bool first = true;
    for (const auto& slice : slices) {
      // Drops the first and last character, the slice's brackets. An empty slice is \"[]\" and
      // leaves nothing, so it is skipped along with its comma; otherwise fewer elements than
      // slices would produce stray commas.
      const std::string_view elements = std::string_view(slice).substr(1, slice.size() - 2);
      if (elements.empty()) continue;
      if (!first) put(",");
      put(elements);
      first = false;
    }
  };
  put(std::string_view(head).substr(0, actions_at));
  put_slices(actions);
  put(std::string_view(head).substr(actions_at, trips_at - actions_at));
  put_slices(trips);
  put(std::string_view(head).substr(trips_at));

  json::reserve_text(out, size);
  // The string's bytes are left uninitialised for the callback to fill, which saves clearing them
  // first. That is sound only because the pieces cover every byte up to size. The standard does
  // not allow an exception to leave this callback, so the copying should stay free of anything
  // that can throw.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    // The copies split about evenly by bytes over the parts.
    in_parallel(arena, kSlices, [&](std::size_t k) {
      const std::size_t from = bounds(size, k);
      const std::size_t to = bounds(size, k + 1);
      for (const Piece& piece : pieces) {
        // The overlap of this part's bytes with the piece. With the part at 10 to 20 and a piece
        // of 12 bytes at 5, it runs from 10 to 17: 7 bytes are copied, starting 5 bytes into the
        // piece. Without overlap a is not below b and nothing is copied.
        const std::size_t a = std::max(from, piece.at);
        const std::size_t b = std::min(to, piece.at + piece.text.size());
        if (a < b) std::memcpy(data + a, piece.text.data() + (a - piece.at), b - a);
      }
    });
    return size;
  });
  return out;
}

}  // namespace qv::engine::core::runner::queries

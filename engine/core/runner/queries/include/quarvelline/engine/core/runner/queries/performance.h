#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::core::runner::queries {

// Which end of a span a page or a limit keeps: forward from the start, backward from the end.
enum class Direction : std::uint8_t { forward, backward };

// A series of a performance curve, as a query names it.
enum class PerformanceType : std::uint8_t { percent, asset, both, liabilities, margin_level };
inline constexpr PerformanceType kPerformanceTypes[] = {PerformanceType::percent, PerformanceType::asset,
                                                        PerformanceType::both, PerformanceType::liabilities,
                                                        PerformanceType::margin_level};

std::string_view as_str(PerformanceType type);
// The type whose text is exactly `name` (case-sensitive), or none.
std::optional<PerformanceType> performance_type_from_name(std::string_view name);
// A comma-separated list of types in the order given, or the message that refuses it.
Result<std::vector<PerformanceType>, std::string> parse_performance_types(std::string_view text);
// The texts joined by "," in list order ("" for none): a page's `type`.
std::string performance_types_text(std::span<const PerformanceType> types);

// How the rows of one bucket reduce to the bucket's value of a series.
enum class Reduction : std::uint8_t { last, lowest, highest };
std::string_view as_str(Reduction reduction);

// One series read from a broker timeline: its column, reduction and whether plus infinity
// is a value of it (an account without liabilities has an infinite margin level).
struct SeriesSpec {
  std::string column;
  Reduction reduction = Reduction::last;
  bool infinity_allowed = false;

  friend bool operator==(const SeriesSpec&, const SeriesSpec&) = default;
};

// How each named column is folded, in the order given: "liabilities" highest, "margin_level"
// lowest with infinity allowed, any other last.
std::vector<SeriesSpec> timeline_column_names(std::span<const std::string> names);
// The timeline columns of the types, in list order (both: percent, total).
std::vector<std::string> collect_type_columns(std::span<const PerformanceType> types);
// The specs of those columns in the same order.
std::vector<SeriesSpec> column_projection(std::span<const PerformanceType> types);
// The distinct specs ordered by column name (ascending bytes): what is read and folded.
std::vector<SeriesSpec> column_selection(std::span<const PerformanceType> types);

// The values folded into one bucket so far, one per series.
struct BucketAccumulator {
  std::vector<double> values;
  std::uint64_t points = 0;
};

// Folds one row into the bucket: the first row sets every value; afterwards "last" takes the
// new value (NaN included), "lowest"/"highest" keep the smaller/larger, ignoring a new NaN
// and replacing an old NaN. `columns` holds one value list per series, in series order.
void fold_point(BucketAccumulator& bucket, std::span<const SeriesSpec> series,
                std::span<const std::vector<double>> columns, std::size_t row);
// The account figures of one live step, as the live curve folds them.
struct LiveAccountFigures {
  double total = 0.0;
  std::optional<double> percent;  // none: NaN
  double liabilities = 0.0;
  std::optional<double> margin_level;  // none: plus infinity
};
void fold_live_point(BucketAccumulator& bucket, std::span<const SeriesSpec> series, const LiveAccountFigures& point);

// One point of a page: the bucket start, then one value per series; none is the infinite
// marker of a series that allows it (written null).
struct PerformancePoint {
  std::int64_t bucket_ms = 0;
  std::vector<std::optional<double>> values;

  friend bool operator==(const PerformancePoint&, const PerformancePoint&) = default;
};
// The bucket's point, or none when it folded nothing or holds a value that cannot be shown.
std::optional<PerformancePoint> point_values(const BucketAccumulator& bucket, std::span<const SeriesSpec> series,
                                             std::int64_t bucket_ms);

// A run of consecutive timeline rows sharing one bucket start.
struct PagerBucket {
  std::int64_t start_ms = 0;
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;

  friend bool operator==(const PagerBucket&, const PagerBucket&) = default;
};

// Chooses the buckets of one page from buckets handed over in time order, holding at most
// limit + 1 of them. Forward: from the cursor's bucket on (or the first), the first `limit`;
// backward: the last `limit` up to and including the cursor's bucket (or the end).
class PerformancePager {
 public:
  // A limit of 0 counts as 1; the cursor is floored to its bucket of `resolution_ms`.
  static PerformancePager window_new(Direction direction, std::optional<std::int64_t> cursor_ms,
                                     std::int64_t resolution_ms, std::uint64_t limit);

  // One timeline point in time order: true while the pager wants more, false once done.
  bool add_point(std::int64_t time_ms, std::uint64_t row);
  // One finished bucket; nothing happens once the page is complete.
  void push_bucket(const PagerBucket& bucket);
  bool done() const { return done_; }
  std::int64_t floor(std::int64_t time_ms) const;

  struct Page {
    std::optional<std::int64_t> prev_cursor;
    std::optional<std::int64_t> next_cursor;
    std::vector<PagerBucket> buckets;  // oldest first
  };
  // Hands over the open bucket, then gives the cursors and the kept buckets.
  Page finish();

 private:
  PerformancePager(Direction direction, std::optional<std::int64_t> cursor_bucket, std::int64_t width,
                   std::uint64_t limit)
      : direction_(direction), cursor_bucket_(cursor_bucket), width_(width), limit_(limit) {}

  Direction direction_;
  std::optional<std::int64_t> cursor_bucket_;
  std::int64_t width_;
  std::uint64_t limit_;
  std::deque<PagerBucket> window_;
  std::optional<PagerBucket> open_;
  std::optional<std::int64_t> prev_cursor_;
  std::optional<std::int64_t> next_cursor_;
  bool done_ = false;
};

// One page of an algorithm instance's performance curve.
struct PerformancePage {
  sdk::quant::Interval resolution;
  Uuid algorithm_id;
  Uuid asset_id;
  std::vector<PerformanceType> types;
  std::map<std::string, std::string> reductions;  // column name to reduction text
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  std::vector<PerformancePoint> points;
  std::optional<std::int64_t> next_cursor_ms;
  std::optional<std::int64_t> prev_cursor_ms;

  // No points, no span, no cursors; `reductions` from column_selection.
  static PerformancePage make(sdk::quant::Interval resolution, const Uuid& algorithm_id, const Uuid& asset_id,
                              std::vector<PerformanceType> types);

  friend bool operator==(const PerformancePage&, const PerformancePage&) = default;
};

// The compact JSON of a page: resolution, algorithm_id, asset_id, type, reductions, from,
// to, points, next_cursor, prev_cursor; times in RFC 3339 with three fraction digits.
std::string to_json(const PerformancePage& page);

}  // namespace qv::engine::core::runner::queries

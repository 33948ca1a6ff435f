/*
 * Turns rows of account figures into pages of a performance curve and writes them as JSON. The
 * requested types become a list of SeriesSpec, each a column with the reduction that folds it.
 * PerformancePager takes row times in ascending order and groups them into buckets of row ranges,
 * and finish must follow the last row because the newest bucket is still open. The rows of a kept
 * bucket are folded into a BucketAccumulator, which point_values turns into a point. Values carry
 * no names and follow the order of the series list, so one list must serve the whole fold.
 */
#include "quarvelline/engine/core/runner/queries/performance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/quant/bucketing.h"
#include "quarvelline/sdk/quant/interval_json.h"
#include "query_json.h"
#include "text_lists.h"

namespace qv::engine::core::runner::queries {

std::string_view as_str(PerformanceType type) {
  switch (type) {
    case PerformanceType::percent: return "percent";
    case PerformanceType::asset: return "asset";
    case PerformanceType::both: return "both";
    case PerformanceType::liabilities: return "liabilities";
    case PerformanceType::margin_level: return "margin_level";
  }
  return "percent";
}

// Compares with the as_str texts, case included, so a type can be parsed only if it is listed in
// kPerformanceTypes.
std::optional<PerformanceType> performance_type_from_name(std::string_view name) {
  for (PerformanceType type : kPerformanceTypes) {
    if (as_str(type) == name) return type;
  }
  return std::nullopt;
}

Result<std::vector<PerformanceType>, std::string> parse_performance_types(std::string_view text) {
  auto types = detail::parse_name_list<PerformanceType>(
      text, std::span<const PerformanceType>(kPerformanceTypes), "performance type", "a performance type",
      [](PerformanceType t) { return as_str(t); });
  if (!types) return types;
  const auto has = [&](PerformanceType t) { return std::ranges::find(*types, t) != types->end(); };
  // `both` expands to the percent and total columns, so naming one of them again would ask for a
  // column twice. A list such as `both,liabilities` passes.
  if (has(PerformanceType::both) && (has(PerformanceType::percent) || has(PerformanceType::asset))) {
    return std::unexpected(std::string("`both` already names `percent` and `asset`; ask for one or the other"));
  }
  return types;
}

std::string performance_types_text(std::span<const PerformanceType> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) out += ',';
    out += as_str(types[i]);
  }
  return out;
}

std::string_view as_str(Reduction reduction) {
  switch (reduction) {
    case Reduction::last: return "last";
    case Reduction::lowest: return "lowest";
    case Reduction::highest: return "highest";
  }
  return "last";
}

// Liabilities keep their highest value and the margin level its lowest, so the extreme moment of a
// wide bucket stays visible; other columns keep the closing value. Only margin_level may be
// infinite.
std::vector<SeriesSpec> timeline_column_names(std::span<const std::string> names) {
  std::vector<SeriesSpec> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (name == "liabilities") {
      out.push_back({name, Reduction::highest, false});
    } else if (name == "margin_level") {
      out.push_back({name, Reduction::lowest, true});
    } else {
      out.push_back({name, Reduction::last, false});
    }
  }
  return out;
}

// Keeps the order of the types and any repeats. The type `asset` reads the column named `total`.
std::vector<std::string> collect_type_columns(std::span<const PerformanceType> types) {
  std::vector<std::string> out;
  for (PerformanceType type : types) {
    switch (type) {
      case PerformanceType::percent: out.emplace_back("percent"); break;
      case PerformanceType::asset: out.emplace_back("total"); break;
      case PerformanceType::both:
        out.emplace_back("percent");
        out.emplace_back("total");
        break;
      case PerformanceType::liabilities: out.emplace_back("liabilities"); break;
      case PerformanceType::margin_level: out.emplace_back("margin_level"); break;
    }
  }
  return out;
}

std::vector<SeriesSpec> column_projection(std::span<const PerformanceType> types) {
  return timeline_column_names(collect_type_columns(types));
}

std::vector<SeriesSpec> column_selection(std::span<const PerformanceType> types) {
  std::vector<std::string> names = collect_type_columns(types);
  std::ranges::sort(names);
  // unique drops only neighbouring repeats, so the names must be sorted first. For {both,
  // liabilities} the selection is liabilities, percent, total.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return timeline_column_names(names);
}

namespace {

// For lowest and highest, NaN never displaces a number, and a held NaN gives way to whatever comes
// next: the highest of 3, NaN, 5 is 5. With last, a closing NaN does replace the held value.
void fold_value(BucketAccumulator& bucket, std::size_t i, Reduction reduction, double value) {
  double& held = bucket.values[i];
  switch (reduction) {
    case Reduction::last: held = value; break;
    case Reduction::lowest:
      if (std::isnan(held) || (!std::isnan(value) && value < held)) held = value;
      break;
    case Reduction::highest:
      if (std::isnan(held) || (!std::isnan(value) && value > held)) held = value;
      break;
  }
}

template <class ValueOf>
void fold_with(BucketAccumulator& bucket, std::span<const SeriesSpec> series, ValueOf value_of) {
  const bool first = bucket.points == 0;
  if (first) bucket.values.assign(series.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < series.size(); ++i) {
    const double value = value_of(i);
    // The first row is taken as it is under any reduction; later rows are reduced against it.
    if (first) {
      bucket.values[i] = value;
    } else {
      fold_value(bucket, i, series[i].reduction, value);
    }
  }
  ++bucket.points;
}

}  // namespace

// `columns` must run parallel to `series`, and each column must reach past `row`; neither is
// checked.
void fold_point(BucketAccumulator& bucket, std::span<const SeriesSpec> series,
                std::span<const std::vector<double>> columns, std::size_t row) {
  fold_with(bucket, series, [&](std::size_t i) { return columns[i][row]; });
}

void fold_live_point(BucketAccumulator& bucket, std::span<const SeriesSpec> series, const LiveAccountFigures& point) {
  fold_with(bucket, series, [&](std::size_t i) {
    const std::string& column = series[i].column;
    if (column == "total") return point.total;
    // A missing percent becomes NaN, which point_values rejects. A missing margin level becomes
    // infinity, which loses to any finite level under lowest and is written as null if no finite
    // one turns up.
    if (column == "percent") return point.percent.value_or(std::numeric_limits<double>::quiet_NaN());
    if (column == "liabilities") return point.liabilities;
    if (column == "margin_level") return point.margin_level.value_or(std::numeric_limits<double>::infinity());
    return std::numeric_limits<double>::quiet_NaN();
  });
}

// A point is given whole or not at all: one NaN, or an infinity where the series does not allow
// it, drops the bucket. Positive infinity in margin_level is kept as an empty value, so {2.5,
// infinity} for percent and margin_level gives 2.5 and null.
std::optional<PerformancePoint> point_values(const BucketAccumulator& bucket, std::span<const SeriesSpec> series,
                                             std::int64_t bucket_ms) {
  if (bucket.points == 0) return std::nullopt;
  PerformancePoint point{bucket_ms, {}};
  point.values.reserve(series.size());
  for (std::size_t i = 0; i < series.size() && i < bucket.values.size(); ++i) {
    const double value = bucket.values[i];
    if (std::isfinite(value)) {
      point.values.emplace_back(value);
    } else if (series[i].infinity_allowed && value > 0 && std::isinf(value)) {
      point.values.emplace_back(std::nullopt);
    } else {
      return std::nullopt;
    }
  }
  return point;
}

PerformancePager PerformancePager::window_new(Direction direction, std::optional<std::int64_t> cursor_ms,
                                              std::int64_t resolution_ms, std::uint64_t limit) {
  // Width and limit are raised to at least 1, and the cursor is floored to its bucket, so
  // push_bucket can compare bucket starts directly.
  const std::int64_t width = resolution_ms < 1 ? 1 : resolution_ms;
  std::optional<std::int64_t> cursor_bucket;
  if (cursor_ms) cursor_bucket = sdk::quant::Bucketing::fixed(width).floor(*cursor_ms);
  return PerformancePager(direction, cursor_bucket, width, limit == 0 ? 1 : limit);
}

std::int64_t PerformancePager::floor(std::int64_t time_ms) const {
  return sdk::quant::Bucketing::fixed(width_).floor(time_ms);
}

bool PerformancePager::add_point(std::int64_t time_ms, std::uint64_t row) {
  if (done_) return false;
  const std::int64_t start = floor(time_ms);
  // A row is compared with the open bucket only. Rows out of time order would therefore split one
  // bucket into several runs.
  if (open_ && open_->start_ms == start) {
    open_->last_row = row;
    return true;
  }
  std::optional<PagerBucket> previous = open_;
  open_ = PagerBucket{start, row, row};
  if (previous) {
    // A bucket is judged only when a row of another bucket closes it, so the page is found
    // complete one bucket late. False tells the caller to stop.
    push_bucket(*previous);
    return !done_;
  }
  return true;
}

void PerformancePager::push_bucket(const PagerBucket& bucket) {
  if (done_) return;
  if (direction_ == Direction::forward) {
    // Buckets before the cursor overwrite one another here, which leaves the nearest one as the
    // previous cursor. With buckets 0, 1000, 2000, 3000, cursor 1000 and limit 2, the page holds
    // 1000 and 2000, the previous cursor is 0 and the next is 3000.
    if (cursor_bucket_ && bucket.start_ms < *cursor_bucket_) {
      prev_cursor_ = bucket.start_ms;
      return;
    }
    if (window_.size() >= limit_) {
      next_cursor_ = bucket.start_ms;
      done_ = true;
      return;
    }
    window_.push_back(bucket);
    return;
  }
  if (cursor_bucket_ && bucket.start_ms > *cursor_bucket_) {
    next_cursor_ = bucket.start_ms;
    done_ = true;
    return;
  }
  // The end of a backward page is not known in advance, so the window slides: it keeps the latest
  // `limit` buckets, and the one dropped last becomes the previous cursor. With buckets 0 to 3000,
  // cursor 2000 and limit 2, that leaves 1000 and 2000, previous 0, next 3000.
  window_.push_back(bucket);
  if (window_.size() > limit_) {
    prev_cursor_ = window_.front().start_ms;
    window_.pop_front();
  }
}

PerformancePager::Page PerformancePager::finish() {
  // The last bucket has had no successor to close it, so it is pushed now. If the page was already
  // complete, push_bucket ignores it.
  if (open_) {
    const PagerBucket last = *open_;
    open_.reset();
    push_bucket(last);
  }
  Page page;
  page.prev_cursor = prev_cursor_;
  page.next_cursor = next_cursor_;
  page.buckets.assign(window_.begin(), window_.end());
  window_.clear();
  return page;
}

PerformancePage PerformancePage::make(sdk::quant::Interval resolution, const Uuid& algorithm_id, const Uuid& asset_id,
                                      std::vector<PerformanceType> types) {
  PerformancePage page;
  page.resolution = resolution;
  page.algorithm_id = algorithm_id;
  page.asset_id = asset_id;
  // Must run before `types` is moved into the page below. The keys are column names, so `asset`
  // appears as `total`.
  for (const auto& picked : column_selection(types)) page.reductions.emplace(picked.column, std::string(as_str(picked.reduction)));
  page.types = std::move(types);
  return page;
}

namespace {

// Writes the types as one comma-separated string, such as "percent,liabilities", and not as an
// array.
struct TypesText {
  void write(json::Writer& writer, const std::vector<PerformanceType>& types) const {
    writer.string(performance_types_text(types));
  }
};

// Each point is a flat array of the bucket start followed by its values, without names; an empty
// value is written as null so that later ones keep their positions.
struct PointsCodec {
  void write(json::Writer& writer, const std::vector<PerformancePoint>& points) const {
    writer.begin_array();
    for (const auto& point : points) {
      writer.begin_array();
      writer.number(point.bucket_ms);
      for (const auto& value : point.values) {
        if (value) {
          writer.number(*value);
        } else {
          writer.null();
        }
      }
      writer.end_array();
    }
    writer.end_array();
  }
};

}  // namespace

inline auto json_description(json::type_t<PerformancePage>) {
  using P = PerformancePage;
  return json::record<P>("PerformancePage",                                                     //
                         json::field("resolution", &P::resolution),                             //
                         json::field("algorithm_id", &P::algorithm_id),                         //
                         json::field("asset_id", &P::asset_id),                                 //
                         json::field("type", &P::types).with(TypesText{}),                      //
                         json::field("reductions", &P::reductions),                             //
                         json::field("from", &P::from_ms).with(detail::optional_millis_text),   //
                         json::field("to", &P::to_ms).with(detail::optional_millis_text),       //
                         json::field("points", &P::points).with(PointsCodec{}),                 //
                         json::field("next_cursor", &P::next_cursor_ms).with(detail::optional_millis_text),
                         json::field("prev_cursor", &P::prev_cursor_ms).with(detail::optional_millis_text));
}

std::string to_json(const PerformancePage& page) { return json::to_text(page); }

}  // namespace qv::engine::core::runner::queries

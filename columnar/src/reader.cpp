/*
 * Turns a range of rows of an opened Parquet file into typed column vectors, and finds the rows of
 * a time window with as little decoding as it can. A read checks its range against the footer,
 * then handles each requested column as a task of its own: look up the leaf, choose a conversion
 * from its stored type, and decode row group by row group, either whole or in pieces handed to a
 * sink. Column tasks share the reader and the footer, and each writes to its own output and error
 * slot. Window searches take row-group statistics first and decode times where these don't settle
 * the matter. Exceptions thrown while decoding come back as errors naming the file.
 */
#include "quarvelline/columnar/reader.h"

#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/statistics.h>
#include <parquet/types.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "parquet_io.h"

namespace qv::columnar {

// A `Footer` may hold no data at all; it then counts as a file of no rows and no columns.
std::uint64_t Footer::row_count() const { return data_ ? data_->rows : 0; }

const std::vector<RowRange>& Footer::row_groups() const {
  // Static, because a reference is returned and must outlive the call when there is no footer
  // data.
  static const std::vector<RowRange> none;
  return data_ ? data_->row_groups : none;
}

const std::vector<ColumnInfo>& Footer::columns() const {
  static const std::vector<ColumnInfo> none;
  return data_ ? data_->columns : none;
}

namespace {

using detail::data_error;

// The most values one ReadBatch call is asked for, which also bounds the scratch and level buffers
// however long the range is.
constexpr std::int64_t kBatch = 65'536;

std::string_view read_as_name(ReadAs as) {
  switch (as) {
    case ReadAs::timestamp_ms: return "timestamps";
    case ReadAs::float64: return "64-bit floats";
    case ReadAs::int64: return "64-bit integers";
    case ReadAs::uint64: return "unsigned 64-bit integers";
    case ReadAs::utf8: return "text";
  }
  return "?";
}

// Where the stored values come from and how they become the requested type.
enum class Source : std::uint8_t { i32, u32, i64, u64, int96, f32, f64, bytes };

// The choice made once per column, before any value is decoded. `divisor` matters for
// `Source::i64` alone; the other sources leave it at 1.
struct Plan {
  Source source = Source::f64;
  std::int64_t divisor = 1;  // timestamps: stored units per millisecond
};

// Chooses by the physical and the logical type together, and answers nullopt for a pair that
// cannot be read as asked. Signedness is no ground for refusal here: an unsigned column asked for
// as int64 gets a plan, and the values that don't fit are dealt with one by one during decoding.
std::optional<Plan> plan_for(const parquet::ColumnDescriptor& column, ReadAs as) {
  const auto& logical = column.logical_type();
  const bool none = logical == nullptr || logical->is_none();
  std::optional<bool> int_signed;  // set when the column is a plain integer
  if (none) {
    // A column without annotation counts as signed. Annotated columns that are not integers
    // (dates, decimals, timestamps) leave `int_signed` unset, so `integer()` refuses them.
    int_signed = true;
  } else if (logical->is_int()) {
    int_signed = static_cast<const parquet::IntLogicalType&>(*logical).is_signed();
  }
  const auto physical = column.physical_type();
  const bool int32 = physical == parquet::Type::INT32;
  const bool int64 = physical == parquet::Type::INT64;
  auto integer = [&]() -> std::optional<Plan> {
    if (!int_signed || !(int32 || int64)) return std::nullopt;
    if (int32) return Plan{*int_signed ? Source::i32 : Source::u32};
    return Plan{*int_signed ? Source::i64 : Source::u64};
  };
  switch (as) {
    // Annotated timestamps carry their unit, which becomes the divisor to milliseconds. Plain
    // integers fall through to `integer()` and are taken to be milliseconds already.
    case ReadAs::timestamp_ms:
      if (!none && logical->is_timestamp() && int64) {
        switch (static_cast<const parquet::TimestampLogicalType&>(*logical).time_unit()) {
          case parquet::LogicalType::TimeUnit::MILLIS: return Plan{Source::i64, 1};
          case parquet::LogicalType::TimeUnit::MICROS: return Plan{Source::i64, 1'000};
          case parquet::LogicalType::TimeUnit::NANOS: return Plan{Source::i64, 1'000'000};
          default: return std::nullopt;
        }
      }
      if (physical == parquet::Type::INT96 && none) return Plan{Source::int96};
      return integer();
    // Integer columns are accepted too and widened to double; an annotated timestamp is not, since
    // `integer()` knows no signedness for it.
    case ReadAs::float64:
      if (none && physical == parquet::Type::DOUBLE) return Plan{Source::f64};
      if (none && physical == parquet::Type::FLOAT) return Plan{Source::f32};
      return integer();
    case ReadAs::int64:
    case ReadAs::uint64:
      return integer();
    case ReadAs::utf8:
      // Bytes without a text annotation are refused, so arbitrary binary data is never passed off
      // as text.
      if (physical == parquet::Type::BYTE_ARRAY && !none &&
          (logical->is_string() || logical->is_enum() || logical->is_JSON())) {
        return Plan{Source::bytes};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Division rounding down, where C++ rounds towards zero. With v = -1'500 and d = 1'000 the
// quotient is -1 with a remainder, so it becomes -2; 1'500 gives 1. Times before 1970 thus fall
// into the millisecond that contains them, and order is kept across zero. `d` must not be 0.
std::int64_t floor_div(std::int64_t v, std::int64_t d) {
  std::int64_t q = v / d;
  if ((v % d != 0) && ((v < 0) != (d < 0))) --q;
  return q;
}

// Legacy INT96 timestamps: nanoseconds of the day and a Julian day number.
std::int64_t int96_to_ms(const parquet::Int96& v) {
  // The nanoseconds fill the first two 32-bit words, hence the copy of eight bytes starting at the
  // first.
  std::uint64_t nanos = 0;
  std::memcpy(&nanos, &v.value[0], sizeof nanos);
  // Widened before subtracting, so days before 1970 come out negative rather than wrapping. Day
  // 2'440'589 with 1'500'000 ns gives 1 * 86'400'000 + 1 = 86'400'001 ms. The nanoseconds count up
  // from the start of the day, so cutting them off rounds down for early days as well.
  const std::int64_t days = static_cast<std::int64_t>(v.value[2]) - 2'440'588;
  return days * 86'400'000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

// What one column's decoding needs. The pointers belong to the open file, which must outlive the
// task. `optional_levels` says that the column can hold nulls, in which case definition levels
// must be read along with the values.
struct ColumnTask {
  parquet::ParquetFileReader* reader;  // shared: reads of different columns and ranges may overlap
  const detail::FooterData* footer;
  const std::filesystem::path* path;
  std::string name;
  int leaf;
  bool optional_levels;
  bool allow_nulls;
  RowRange rows;
};

// Where a read in pieces hands each piece of a column: its first row (counted from the first
// row read) and its row count, the values being in the column's ColumnData. Answers false to
// end the read.
struct Pieces {
  std::size_t rows = 0;  // the most rows a piece holds (at least 1)
  std::function<bool(std::uint64_t first, std::size_t count)> take;
};

// Decodes one column for one task. Its methods answer false to stop, usually with `error` set; a
// false without `error` means that the sink ended the read or that the source has no conversion,
// and the caller then words a general message.
class Decoder {
 public:
  explicit Decoder(const ColumnTask& task) : task_(task) {}

  std::optional<ColumnarError> error;

  // Calls body(reader, first_row_of_piece, rows_of_piece) for each row group piece of the range.
  template <class DType, class Body>
  bool for_each_piece(Body&& body) {
    // Walks the row groups in file order and clips each to the range. With groups of rows 0..100
    // and 100..200 and a range of 50..150, the first call skips 50 rows and gets position 0 and 50
    // rows; the second skips none and gets position 50 and 50 rows.
    auto& reader = *task_.reader;
    const std::uint64_t end = task_.rows.end();
    for (std::size_t g = 0; g < task_.footer->row_groups.size(); ++g) {
      const RowRange group = task_.footer->row_groups[g];
      const std::uint64_t a = std::max(group.first, task_.rows.first);
      const std::uint64_t b = std::min(group.end(), end);
      // Also passes over empty groups, and does so before a column reader is made for them.
      if (a >= b) continue;
      auto column = reader.RowGroup(static_cast<int>(g))->Column(task_.leaf);
      // The cast yields null when the column's stored type is not `DType`, so a mismatch becomes
      // an error instead of misread memory.
      auto* typed = dynamic_cast<parquet::TypedColumnReader<DType>*>(column.get());
      if (typed == nullptr) return damaged("its column reader has another type");
      const auto skip = static_cast<std::int64_t>(a - group.first);
      // A shorter skip means that the chunk holds fewer rows than the footer gives for its group;
      // reading on would put values on the wrong rows.
      if (skip > 0 && typed->Skip(skip) != skip) return damaged("a column chunk ends early");
      if (!body(*typed, a - task_.rows.first, static_cast<std::int64_t>(b - a))) return false;
    }
    return true;
  }

  // Returns false so that callers can record the error and stop in one statement.
  bool damaged(std::string_view what) {
    error = data_error(*task_.path, fmt::format("{} is damaged: column {}: {}", task_.path->string(), task_.name, what));
    return false;
  }

  // Marks row `row` of the values being filled (`rows` of them) missing; fails when nulls are
  // refused, naming the row counted from the first row read.
  bool missing(std::vector<std::uint8_t>& valid, std::size_t row, std::size_t rows) {
    // `row` counts within the current piece, so `piece_first_` is added to name the row within the
    // whole read.
    if (!task_.allow_nulls) {
      error = ColumnarError(ErrorKind::data,
                            fmt::format("null value in column {} at row {}", task_.name, piece_first_ + row),
                            *task_.path);
      return false;
    }
    // The flags are made at the first missing row, with every row marked present. An empty `valid`
    // therefore means that nothing is missing, and columns without nulls pay nothing for it.
    if (valid.empty()) valid.assign(rows, 1);
    valid[row] = 0;
    return true;
  }

  // Fixed-width values. `convert(in, out&)` answers false for a value the target cannot hold.
  // Without `pieces` every row of the range lands in `out`; with it `out` holds at most
  // pieces->rows rows at a time and each full piece (and the last) is handed to pieces->take.
  template <class DType, class Out, class Convert>
  bool fixed(std::vector<Out>& out, std::vector<std::uint8_t>& valid, Convert convert, bool direct,
             const Pieces* pieces = nullptr) {
    using In = typename DType::c_type;
    const auto rows = static_cast<std::size_t>(task_.rows.count);
    // `room` is the size of the output window: the whole range, or one piece. A window may take
    // its rows from several row groups.
    const std::size_t room = pieces != nullptr ? std::min(rows, pieces->rows) : rows;
    out.resize(room);
    std::vector<In> scratch;
    // With `direct`, values are decoded straight into `out` and no scratch exists. Callers may
    // therefore set it only where the stored and the requested type have the same size and kind
    // and no value can be refused.
    if (!direct) scratch.resize(std::min<std::size_t>(room, kBatch));
    std::vector<std::int16_t> levels;
    if (task_.optional_levels) levels.resize(std::min<std::size_t>(room, kBatch));
    piece_first_ = 0;
    // Hands the piece in `out` over and starts the next one.
    const auto hand_over = [&](std::size_t filled) {
      // Shrinks the buffers for a short last piece, so the sink sees exactly `filled` rows.
      if (filled < out.size()) out.resize(filled);
      if (!valid.empty() && filled < valid.size()) valid.resize(filled);
      const bool taken = pieces->take(piece_first_, filled);
      piece_first_ += filled;
      // Cleared after the sink has seen it; otherwise the flags of this piece would mark rows of
      // the next one missing.
      valid.clear();
      return taken;
    };
    const bool read = for_each_piece<DType>([&](parquet::TypedColumnReader<DType>& reader, std::uint64_t at, std::int64_t count) {
      std::int64_t done = 0;
      while (done < count) {
        const std::size_t row = static_cast<std::size_t>(at) + static_cast<std::size_t>(done);
        const std::size_t base = row - static_cast<std::size_t>(piece_first_);  // in `out`
        // Bounded by the rows left in the group, the batch size and the room left in the piece, so
        // a batch never runs across a piece's end and each hand-over falls on a full window.
        const std::int64_t want =
            std::min({count - done, kBatch, static_cast<std::int64_t>(room - base)});
        In* target = nullptr;
        // Tested at compile time because the cast makes sense only for types of equal size and
        // kind, such as int64 into uint64 or double into double. Other pairs go through scratch.
        if constexpr (sizeof(In) == sizeof(Out) && std::is_integral_v<In> == std::is_integral_v<Out>) {
          target = direct ? reinterpret_cast<In*>(out.data() + base) : scratch.data();
        } else {
          target = scratch.data();
        }
        std::int64_t values = 0;
        // `got` counts rows and `values` the non-null ones among them. A call may return fewer
        // rows than asked for, which is why the loop goes on from `done`.
        const std::int64_t got =
            reader.ReadBatch(want, task_.optional_levels ? levels.data() : nullptr, nullptr, target, &values);
        // Zero rows while some are still due means that the chunk ran out; without this check the
        // loop would never end. The other tests keep the indexing below within its buffers.
        if (got <= 0 || got > want || values < 0 || values > got) return damaged("a column chunk ends early");
        const auto n = static_cast<std::size_t>(got);
        // No nulls in this batch: direct values are already in place, and the others are converted
        // row by row.
        if (values == got) {
          if (!direct) {
            for (std::size_t i = 0; i < n; ++i) {
              // A value that the target cannot hold, such as -5 asked for as uint64, is treated
              // like a null: zeroed and marked missing, or an error when nulls are refused.
              if (!convert(target[i], out[base + i])) {
                out[base + i] = Out{};
                if (!missing(valid, base + i, room)) return false;
              }
            }
          }
        } else {
          // Looks from the front so that the error names the first null row; the loop below runs
          // backwards and would meet the last one first.
          if (!task_.allow_nulls) {
            for (std::size_t i = 0; i < n; ++i) {
              if (levels[i] == 0) return missing(valid, base + i, room);
            }
          }
          // Values arrive dense; spread them over their rows from the back.
          std::size_t j = static_cast<std::size_t>(values);
          // With levels 1, 0, 1, 1 and dense values a, b, c, row 3 takes c, row 2 takes b, row 1
          // is zeroed and row 0 takes a. In direct mode the dense values lie in `out` itself, and
          // going forwards would zero b before it had moved.
          for (std::size_t i = n; i-- > 0;) {
            if (levels[i] != 0) {
              // More rows are marked present than values arrived; going on would wrap `j` below
              // zero.
              if (j == 0) return damaged("its levels and values disagree");
              --j;
              if (direct) {
                if constexpr (sizeof(In) == sizeof(Out) && std::is_integral_v<In> == std::is_integral_v<Out>) {
                  std::memcpy(&out[base + i], &target[j], sizeof(Out));
                }
              } else if (!convert(target[j], out[base + i])) {
                out[base + i] = Out{};
                if (!missing(valid, base + i, room)) return false;
              }
            } else {
              // The slot may still hold a dense value that has moved on, or one from an earlier
              // piece, so it is reset.
              out[base + i] = Out{};
              if (!missing(valid, base + i, room)) return false;
            }
          }
        }
        done += got;
        // Hands over full pieces except the last, which waits until all groups are read. For 10
        // rows in pieces of 4, this happens after rows 4 and 8, and the remaining 2 go out after
        // the loop; for 8 rows it happens once, after row 4.
        if (pieces != nullptr && base + n == room && row + n < rows && !hand_over(room)) return false;
      }
      return true;
    });
    if (!read) return false;
    // The last piece, full or short. An empty range never reaches the sink.
    if (pieces != nullptr && piece_first_ < rows) {
      return hand_over(rows - static_cast<std::size_t>(piece_first_));
    }
    return true;
  }

  // Joins all texts in `data`, with row i lying between `offsets[i]` and `offsets[i + 1]`. The
  // rows "ab", missing, "c" give "abc" and the offsets 0, 2, 2, 3. There are thus always rows + 1
  // offsets after a full read.
  bool text(StringColumn& out, std::vector<std::uint8_t>& valid) {
    const auto rows = static_cast<std::size_t>(task_.rows.count);
    out.data.clear();
    out.offsets.assign(1, 0);
    out.offsets.reserve(rows + 1);
    std::vector<parquet::ByteArray> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(task_.rows.count, kBatch)));
    std::vector<std::int16_t> levels;
    if (task_.optional_levels) levels.resize(scratch.size());
    return for_each_piece<parquet::ByteArrayType>(
        [&](parquet::TypedColumnReader<parquet::ByteArrayType>& reader, std::uint64_t at, std::int64_t count) {
          std::int64_t done = 0;
          while (done < count) {
            const std::int64_t want = std::min(count - done, kBatch);
            const std::size_t base = static_cast<std::size_t>(at) + static_cast<std::size_t>(done);
            std::int64_t values = 0;
            const std::int64_t got = reader.ReadBatch(want, task_.optional_levels ? levels.data() : nullptr, nullptr,
                                                      scratch.data(), &values);
            if (got <= 0 || got > want || values < 0 || values > got) return damaged("a column chunk ends early");
            std::size_t j = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
              // The count is compared first because `levels` is empty for a column that cannot
              // hold nulls.
              if (values == got || levels[i] != 0) {
                if (j >= static_cast<std::size_t>(values)) return damaged("its levels and values disagree");
                // A ByteArray is just a pointer and a length into memory held by the column
                // reader, so the bytes are copied out before the next batch is read.
                const auto& v = scratch[j++];
                out.data.append(reinterpret_cast<const char*>(v.ptr), v.len);
              } else if (!missing(valid, base + i, rows)) {
                return false;
              }
              // Pushed for missing rows too, which then look like empty text; `valid` tells the
              // two apart.
              out.offsets.push_back(out.data.size());
            }
            done += got;
          }
          return true;
        });
  }

 private:
  // A reference, so the task must outlive the decoder.
  const ColumnTask& task_;
  std::uint64_t piece_first_ = 0;  // the first row of the piece being filled
};

// Reads any integer or time source into int64 or uint64. Each conversion refuses a value outside
// the target's range instead of wrapping it, and `fixed` then treats it as missing.
template <class Out>
bool read_integers(Decoder& d, Plan plan, std::vector<Out>& out, std::vector<std::uint8_t>& valid,
                   const Pieces* pieces) {
  using parquet::Int32Type;
  using parquet::Int64Type;
  constexpr bool out_signed = std::is_signed_v<Out>;
  // For uint64 this is the type's full range, so the test against it refuses nothing; for int64 it
  // stops at 9'223'372'036'854'775'807.
  constexpr auto out_max = static_cast<std::uint64_t>(std::numeric_limits<Out>::max());
  switch (plan.source) {
    case Source::i32:
      return d.fixed<Int32Type>(out, valid, [](std::int32_t v, Out& o) {
        if constexpr (!out_signed) {
          if (v < 0) return false;
        }
        o = static_cast<Out>(v);
        return true;
      }, false, pieces);
    case Source::u32:
      return d.fixed<Int32Type>(out, valid, [](std::int32_t v, Out& o) {
        // Goes through uint32 first: the stored bits of -1 mean 4'294'967'295, and widening them
        // directly would extend the sign.
        o = static_cast<Out>(static_cast<std::uint32_t>(v));
        return true;
      }, false, pieces);
    case Source::i64:
      // Microsecond and nanosecond timestamps. These need the division, so they can never be
      // decoded in place: -1 µs becomes -1 ms, not 0.
      if (plan.divisor != 1) {
        return d.fixed<Int64Type>(out, valid, [div = plan.divisor](std::int64_t v, Out& o) {
          o = static_cast<Out>(floor_div(v, div));
          return true;
        }, false, pieces);
      }
      // Signed into signed needs no change or check, so it is decoded straight into `out`; into
      // unsigned, each value must be tested for its sign.
      return d.fixed<Int64Type>(out, valid, [](std::int64_t v, Out& o) {
        if constexpr (!out_signed) {
          if (v < 0) return false;
        }
        o = static_cast<Out>(v);
        return true;
      }, out_signed, pieces);
    case Source::u64:
      return d.fixed<Int64Type>(out, valid, [](std::int64_t v, Out& o) {
        const auto u = static_cast<std::uint64_t>(v);
        if (u > out_max) return false;
        o = static_cast<Out>(u);
        return true;
      }, !out_signed, pieces);
    case Source::int96:
      // Compiled for signed output alone; `plan_for` offers INT96 just for timestamps, which are
      // read as int64.
      if constexpr (out_signed) {
        return d.fixed<parquet::Int96Type>(out, valid, [](const parquet::Int96& v, Out& o) {
          o = int96_to_ms(v);
          return true;
        }, false, pieces);
      }
      return false;
    default:
      return false;
  }
}

// Every source here yields some double, so no value is refused. 64-bit integers beyond 2^53 may be
// rounded: 9'007'199'254'740'993 becomes 9'007'199'254'740'992.
bool read_doubles_into(Decoder& d, Plan plan, std::vector<double>& out, std::vector<std::uint8_t>& valid,
                       const Pieces* pieces) {
  switch (plan.source) {
    case Source::f64:
      return d.fixed<parquet::DoubleType>(out, valid, [](double v, double& o) { o = v; return true; }, true, pieces);
    case Source::f32:
      return d.fixed<parquet::FloatType>(out, valid, [](float v, double& o) { o = static_cast<double>(v); return true; },
                                         false, pieces);
    case Source::i32:
      return d.fixed<parquet::Int32Type>(out, valid, [](std::int32_t v, double& o) { o = v; return true; }, false, pieces);
    case Source::u32:
      // Without the cast to uint32, stored values of 2^31 and above would come out negative.
      return d.fixed<parquet::Int32Type>(
          out, valid, [](std::int32_t v, double& o) { o = static_cast<std::uint32_t>(v); return true; }, false, pieces);
    case Source::i64:
      return d.fixed<parquet::Int64Type>(
          out, valid, [](std::int64_t v, double& o) { o = static_cast<double>(v); return true; }, false, pieces);
    case Source::u64:
      return d.fixed<parquet::Int64Type>(
          out, valid, [](std::int64_t v, double& o) { o = static_cast<double>(static_cast<std::uint64_t>(v)); return true; },
          false, pieces);
    default:
      return false;
  }
}

}  // namespace

// The open file with the footer that callers see. Its methods are const and keep their working
// state in locals and in the caller's `ColumnData`, since several columns may be read at once.
struct ParquetFile::Impl {
  detail::OpenedFile file;
  Footer footer;

  // The leaf index of a flat column named `name`, or the error naming file and column.
  Result<int> find(std::string_view name) const {
    const auto& data = *file.footer;
    for (std::size_t i = 0; i < data.columns.size(); ++i) {
      // Nested leaves are passed over even if the name matches, and among flat columns of the same
      // name the first one wins.
      if (data.columns[i].name == name && data.flat_leaf[i] >= 0) return data.flat_leaf[i];
    }
    return std::unexpected(
        data_error(file.path, fmt::format("Column {} not found in {}", name, file.path.string())));
  }

  Result<Plan> plan(int leaf, std::string_view name, ReadAs as) const {
    const auto* column = file.footer->metadata->schema()->Column(leaf);
    auto found = plan_for(*column, as);
    if (!found) {
      // Indexes `columns` by leaf, which relies on that list being in leaf order; `time_bounds`
      // does the same with the statistics.
      const auto& info = file.footer->columns[static_cast<std::size_t>(leaf)];
      return std::unexpected(data_error(
          file.path, fmt::format("Column {} of {} holds {} ({}) and cannot be read as {}", name, file.path.string(),
                                 info.physical_type, info.logical_type, read_as_name(as))));
    }
    return *found;
  }

  // Fills `data`, keeping the capacity of the buffers it already holds; with `pieces`, a piece
  // of the range at a time (text columns as one piece).
  Status read_one(const ColumnRequest& request, RowRange rows, ColumnData& data, const Pieces* pieces = nullptr) const {
    // The name and the type are settled before `data` is touched, so those two errors leave the
    // caller's buffers as they were.
    auto leaf = find(request.name);
    if (!leaf) return std::unexpected(leaf.error());
    auto plan_found = plan(*leaf, request.name, request.as);
    if (!plan_found) return std::unexpected(plan_found.error());
    const Plan plan = *plan_found;
    ColumnTask task{file.reader.get(), file.footer.get(), &file.path, request.name, *leaf,
                    file.footer->metadata->schema()->Column(*leaf)->max_definition_level() > 0, request.allow_nulls,
                    rows};
    Decoder decoder(task);
    // Buffers are reused between reads, and flags left from an earlier one would mark rows of this
    // one missing.
    data.valid.clear();
    bool ok = false;
    try {
      switch (request.as) {
        case ReadAs::timestamp_ms:
        case ReadAs::int64: {
          // Keeps the vector if the variant already holds this type; `emplace` would replace it
          // and lose its capacity.
          auto& out = std::holds_alternative<std::vector<std::int64_t>>(data.values) ? std::get<std::vector<std::int64_t>>(data.values) : data.values.emplace<std::vector<std::int64_t>>();
          ok = read_integers(decoder, plan, out, data.valid, pieces);
          break;
        }
        case ReadAs::uint64: {
          auto& out = std::holds_alternative<std::vector<std::uint64_t>>(data.values) ? std::get<std::vector<std::uint64_t>>(data.values) : data.values.emplace<std::vector<std::uint64_t>>();
          ok = read_integers(decoder, plan, out, data.valid, pieces);
          break;
        }
        case ReadAs::float64: {
          auto& out = std::holds_alternative<std::vector<double>>(data.values) ? std::get<std::vector<double>>(data.values) : data.values.emplace<std::vector<double>>();
          ok = read_doubles_into(decoder, plan, out, data.valid, pieces);
          break;
        }
        case ReadAs::utf8: {
          auto& out = std::holds_alternative<StringColumn>(data.values) ? std::get<StringColumn>(data.values) : data.values.emplace<StringColumn>();
          // Text goes to the sink once, as a single piece of the whole range whatever piece size
          // was asked for, and not at all for an empty range.
          ok = decoder.text(out, data.valid) && (pieces == nullptr || rows.count == 0 || pieces->take(0, rows.count));
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Must come before the handler below, which would also catch it, and needs no column name.
      return std::unexpected(data_error(file.path, fmt::format("Failed to read {}: out of memory", file.path.string())));
    } catch (const std::exception& e) {
      return std::unexpected(
          data_error(file.path, fmt::format("Failed to read column {} of {}: {}", request.name, file.path.string(), e.what())));
    }
    if (!ok) {
      // No recorded error means that the sink ended the read or that no conversion applied, so
      // only the general message is left.
      if (decoder.error) return std::unexpected(*decoder.error);
      return std::unexpected(data_error(file.path, fmt::format("Failed to read column {} of {}", request.name,
                                                               file.path.string())));
    }
    return {};
  }
};

// Defined where `Impl` is complete, which its unique_ptr needs in order to destroy it.
ParquetFile::ParquetFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParquetFile::ParquetFile(ParquetFile&&) noexcept = default;
ParquetFile& ParquetFile::operator=(ParquetFile&&) noexcept = default;
ParquetFile::~ParquetFile() = default;

Result<ParquetFile> ParquetFile::open(files::FileSystem& fs, const std::filesystem::path& path,
                                      const OpenOptions& options) {
  auto opened = detail::open_checked(&fs, path, std::nullopt, options, nullptr);
  if (!opened) return std::unexpected(opened.error());
  auto impl = std::make_unique<Impl>();
  // Taken before the next line moves `opened` away, after which its footer pointer would be empty.
  impl->footer = Footer(opened->footer);
  impl->file = std::move(*opened);
  return ParquetFile(std::move(impl));
}

Result<ParquetFile> ParquetFile::open(files::FileSystem& fs, const std::filesystem::path& path, const Footer& footer,
                                      const OpenOptions& options) {
  // Passing the footer that was parsed earlier spares parsing it again, for instance when a file
  // is reopened.
  auto opened = detail::open_checked(&fs, path, std::nullopt, options, footer.data_);
  if (!opened) return std::unexpected(opened.error());
  auto impl = std::make_unique<Impl>();
  impl->footer = footer;
  impl->file = std::move(*opened);
  return ParquetFile(std::move(impl));
}

Result<ParquetFile> ParquetFile::open_bytes(std::string bytes, std::string name, const OpenOptions& options) {
  // `name` stands in for the path in messages; no file system is needed because the bytes are
  // given.
  auto opened = detail::open_checked(nullptr, name, std::move(bytes), options, nullptr);
  if (!opened) return std::unexpected(opened.error());
  auto impl = std::make_unique<Impl>();
  impl->footer = Footer(opened->footer);
  impl->file = std::move(*opened);
  return ParquetFile(std::move(impl));
}

const std::filesystem::path& ParquetFile::path() const { return impl_->file.path; }
const Footer& ParquetFile::footer() const { return impl_->footer; }

// False for nested leaves too, since they cannot be read by name.
bool ParquetFile::has_column(std::string_view name) const { return impl_->find(name).has_value(); }

Result<std::vector<ColumnData>> ParquetFile::read(RowRange rows, std::span<const ColumnRequest> columns,
                                                  compute::ComputeArena* arena) const {
  std::vector<ColumnData> out;
  if (auto ok = read_into(rows, columns, out, arena); !ok) return std::unexpected(ok.error());
  return out;
}

Status ParquetFile::read_into(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& out,
                              compute::ComputeArena* arena) const {
  // A null sink means that each column is read whole, and the piece size of 0 is then not looked
  // at.
  return read_columns(rows, columns, out, 0, nullptr, arena);
}

Status ParquetFile::read_pieces(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& scratch,
                                std::size_t piece_rows, const PieceSink& sink, compute::ComputeArena* arena) const {
  // At least 1, because a piece of no rows would leave the decoder asking for empty batches, which
  // it takes for a chunk that ended early.
  return read_columns(rows, columns, scratch, std::max<std::size_t>(piece_rows, 1), &sink, arena);
}

Status ParquetFile::read_columns(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& out,
                                 std::size_t piece_rows, const PieceSink* sink, compute::ComputeArena* arena) const {
  // Compares without adding `first` and `count`, whose sum could overflow; the first test makes
  // the subtraction valid. In a file of 100 rows, first 90 with count 20 fails as 20 > 10, while
  // first 100 with count 0 passes.
  if (rows.first > row_count() || rows.count > row_count() - rows.first) {
    return std::unexpected(data_error(path(), fmt::format("Rows {}..{} lie outside {}, which holds {} rows", rows.first,
                                                          rows.first + rows.count, path().string(), row_count())));
  }
  // Sized before the tasks start, so each can fill `out[k]` and `errors[k]` without a lock and
  // without elements moving under it.
  out.resize(columns.size());
  std::vector<std::optional<ColumnarError>> errors(columns.size());
  auto failed = compute::for_each_index(arena, columns.size(), [&](std::size_t k) {
    std::optional<Pieces> pieces;
    if (sink != nullptr) {
      // `k` is captured by value, the rest by reference; `read_one` is done with the callback
      // before these go out of scope. The sink may be called for different columns at the same
      // time.
      pieces.emplace(Pieces{piece_rows, [&, k](std::uint64_t first, std::size_t count) {
                              return (*sink)(k, first, count, out[k]);
                            }});
    }
    if (auto ok = impl_->read_one(columns[k], rows, out[k], pieces ? &*pieces : nullptr); !ok) {
      errors[k] = std::move(ok.error());
    }
  });
  // Exceptions while decoding, the sink's included, are already turned into errors by `read_one`;
  // what arrives here was thrown outside its try block.
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      return std::unexpected(data_error(path(), fmt::format("Failed to decode {}: {}", path().string(), e.what())));
    } catch (...) {
      return std::unexpected(data_error(path(), fmt::format("Failed to decode {}", path().string())));
    }
  }
  // The first failing column in request order decides, whatever finished first.
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

namespace {
// Reads one column with nulls refused, so a missing row is an error and the validity flags can be
// dropped. `T` must be the type that `read_one` fills for `as`, or `std::get` throws.
template <class T>
Result<T> single(const ParquetFile& file, std::string_view column, RowRange rows, ReadAs as) {
  const ColumnRequest request{std::string(column), as, false};
  auto read = file.read(rows, std::span(&request, 1));
  if (!read) return std::unexpected(read.error());
  return std::get<T>(std::move((*read)[0].values));
}
}  // namespace

Result<std::vector<std::int64_t>> ParquetFile::read_timestamps_ms(std::string_view column, RowRange rows) const {
  return single<std::vector<std::int64_t>>(*this, column, rows, ReadAs::timestamp_ms);
}
Result<std::vector<double>> ParquetFile::read_doubles(std::string_view column, RowRange rows) const {
  return single<std::vector<double>>(*this, column, rows, ReadAs::float64);
}
Result<std::vector<std::int64_t>> ParquetFile::read_int64s(std::string_view column, RowRange rows) const {
  return single<std::vector<std::int64_t>>(*this, column, rows, ReadAs::int64);
}
Result<std::vector<std::uint64_t>> ParquetFile::read_uint64s(std::string_view column, RowRange rows) const {
  return single<std::vector<std::uint64_t>>(*this, column, rows, ReadAs::uint64);
}
Result<StringColumn> ParquetFile::read_strings(std::string_view column, RowRange rows) const {
  return single<StringColumn>(*this, column, rows, ReadAs::utf8);
}

// One entry per row group, in milliseconds. An empty entry says that nothing is known and the
// group's times must be read, not that the group is empty.
Result<std::vector<std::optional<TimeBounds>>> ParquetFile::time_bounds(std::string_view time_column) const {
  auto leaf = impl_->find(time_column);
  if (!leaf) return std::unexpected(leaf.error());
  auto plan = impl_->plan(*leaf, time_column, ReadAs::timestamp_ms);
  if (!plan) return std::unexpected(plan.error());
  const auto& data = *impl_->file.footer;
  std::vector<std::optional<TimeBounds>> out(data.row_groups.size());
  for (std::size_t g = 0; g < data.row_groups.size(); ++g) {
    if (data.row_groups[g].count == 0) continue;
    // Row-group statistics, converted like the values; a group without usable ones (none
    // written, nulls counted or unknown, a type the conversion cannot bound) has no bounds.
    std::optional<TimeBounds> bounds;
    if (const auto& stats = data.int_statistics_of(g, static_cast<std::size_t>(*leaf))) {
      if (!stats->int32) {
        if (plan->source == Source::i64) {
          // Rounding down keeps order, so the converted extremes still bound the converted values:
          // 1'999 and 3'001 µs give 1 and 3 ms.
          bounds = TimeBounds{floor_div(stats->min, plan->divisor), floor_div(stats->max, plan->divisor)};
        } else if (plan->source == Source::u64 && stats->min >= 0 && stats->max >= 0) {
          bounds = TimeBounds{stats->min, stats->max};
        }
      } else if (plan->source == Source::i32 || (stats->min >= 0 && stats->max >= 0)) {
        bounds = TimeBounds{stats->min, stats->max};
      }
    }
    if (bounds && bounds->min_ms <= bounds->max_ms) out[g] = bounds;
  }
  return out;
}

// Finds the rows with from_ms <= time < to_ms, as ranges in file order. Times need not be sorted.
// For a window of 1'000 to 2'000, a group bounded by 1'000 and 1'999 is taken whole, one starting
// at 2'000 is skipped, and one from 1'500 to 2'500 is decoded.
Result<std::vector<RowRange>> ParquetFile::rows_in_window(std::string_view time_column, std::int64_t from_ms,
                                                          std::int64_t to_ms) const {
  auto bounds = time_bounds(time_column);
  if (!bounds) return std::unexpected(bounds.error());
  std::vector<RowRange> out;
  auto add = [&](std::uint64_t first, std::uint64_t count) {
    if (count == 0) return;
    // Joins ranges that touch, across row groups too: rows 0..100 followed by 100..130 become
    // 0..130.
    if (!out.empty() && out.back().end() == first) {
      out.back().count += count;
    } else {
      out.push_back(RowRange{first, count});
    }
  };
  // Comes after the bounds, so a missing or unsuitable time column is reported even for an empty
  // window.
  if (from_ms >= to_ms) return out;
  const auto& groups = impl_->file.footer->row_groups;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const RowRange group = groups[g];
    if (group.count == 0) continue;
    if (const auto& b = (*bounds)[g]) {
      if (b->max_ms < from_ms || b->min_ms >= to_ms) continue;
      if (b->min_ms >= from_ms && b->max_ms < to_ms) {
        add(group.first, group.count);
        continue;
      }
    }
    // Nulls are refused here. A group that contains some has no statistics to go by, so it is
    // decoded and makes the whole call fail.
    auto times = read_timestamps_ms(time_column, group);
    if (!times) return std::unexpected(times.error());
    const auto& t = *times;
    std::size_t i = 0;
    while (i < t.size()) {
      if (t[i] < from_ms || t[i] >= to_ms) {
        ++i;
        continue;
      }
      // Takes each unbroken run of matching rows. Times 5, 12, 15, 3, 11 in a window of 10 to 20
      // give 2 rows from row 1 and 1 row from row 4 of the group.
      std::size_t j = i;
      while (j < t.size() && t[j] >= from_ms && t[j] < to_ms) ++j;
      add(group.first + i, j - i);
      i = j;
    }
  }
  return out;
}

// The count comes from the footer once the file has passed the checks made on opening; no column
// is decoded.
Result<std::uint64_t> count_rows(files::FileSystem& fs, const std::filesystem::path& path,
                                 const OpenOptions& options) {
  auto file = ParquetFile::open(fs, path, options);
  if (!file) return std::unexpected(file.error());
  return file->row_count();
}


}  // namespace qv::columnar

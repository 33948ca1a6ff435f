// The columns of one part file, built column by column from a batch of rows and written in
// one go. Private to the recorders.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/columnar/schema.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/journal/stream_slot.h"

namespace qv::engine::core::journal::detail {

class Frame {
 public:
  explicit Frame(std::size_t rows) : rows_(rows) {}

  std::size_t rows() const { return rows_; }

  // `valid` empty: every value present. A nullable column may still hold no null.
  void add(std::string name, columnar::ColumnType type, bool nullable, std::vector<std::int64_t> values,
           std::vector<std::uint8_t> valid = {});
  void add(std::string name, std::vector<std::uint64_t> values);
  void add(std::string name, bool nullable, std::vector<double> values, std::vector<std::uint8_t> valid = {});
  void add(std::string name, bool nullable, std::vector<std::string> values, std::vector<std::uint8_t> valid = {});

  // The column added last is written with `encoding` (columnar::Encoding says which fit).
  void encode_last(columnar::Encoding encoding) { schema_.columns.back().encoding = encoding; }

  // Columns from rows through a getter; the optional forms give nullable columns. The plain
  // integer and time columns are the keys of a journal's rows (sequence numbers, times), which
  // only grow: they are written as differences.
  template <class Row, class Get>
  void u64(std::string name, std::span<const Row> rows, Get get) {
    std::vector<std::uint64_t> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(get(row));
    add(std::move(name), std::move(values));
    encode_last(columnar::Encoding::delta);
  }
  template <class Row, class Get>
  void time(std::string name, std::span<const Row> rows, Get get) {
    std::vector<std::int64_t> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(get(row));
    add(std::move(name), columnar::ColumnType::timestamp_ms, false, std::move(values));
    encode_last(columnar::Encoding::delta);
  }
  template <class Row, class Get>
  void optional_time(std::string name, std::span<const Row> rows, Get get) {
    std::vector<std::int64_t> values(rows.size(), 0);
    std::vector<std::uint8_t> valid(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (std::optional<std::int64_t> v = get(rows[i])) {
        values[i] = *v;
        valid[i] = 1;
      }
    }
    add(std::move(name), columnar::ColumnType::timestamp_ms, true, std::move(values), std::move(valid));
  }
  template <class Row, class Get>
  void f64(std::string name, std::span<const Row> rows, Get get) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(get(row));
    add(std::move(name), false, std::move(values));
  }
  template <class Row, class Get>
  void optional_f64(std::string name, std::span<const Row> rows, Get get) {
    std::vector<double> values(rows.size(), 0.0);
    std::vector<std::uint8_t> valid(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (std::optional<double> v = get(rows[i])) {
        values[i] = *v;
        valid[i] = 1;
      }
    }
    add(std::move(name), true, std::move(values), std::move(valid));
  }
  // Texts that the getter gives as views (the names of enumerations, texts the rows hold) are
  // referred to, not copied: the rows must outlive the frame. Other texts are copied.
  template <class Row, class Get>
  void text(std::string name, std::span<const Row> rows, Get get) {
    if constexpr (std::is_same_v<std::remove_cvref_t<std::invoke_result_t<Get&, const Row&>>, std::string_view>) {
      std::vector<std::string_view>& values = views_.emplace_back();
      values.reserve(rows.size());
      TextCodes codes(*this, rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        values.push_back(get(rows[i]));
        codes.put(i, values.back());
      }
      add_views(std::move(name), false, values, {}, codes);
    } else {
      std::vector<std::string> values;
      values.reserve(rows.size());
      for (const auto& row : rows) values.emplace_back(get(row));
      add(std::move(name), false, std::move(values));
    }
  }
  template <class Row, class Get>
  void optional_text(std::string name, std::span<const Row> rows, Get get) {
    std::vector<std::uint8_t> valid(rows.size(), 0);
    if constexpr (std::is_same_v<std::remove_cvref_t<std::invoke_result_t<Get&, const Row&>>,
                                 std::optional<std::string_view>>) {
      std::vector<std::string_view>& values = views_.emplace_back(rows.size());
      TextCodes codes(*this, rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto v = get(rows[i])) {
          values[i] = *v;
          valid[i] = 1;
          codes.put(i, *v);
        }
      }
      add_views(std::move(name), true, values, std::move(valid), codes);
    } else {
      std::vector<std::string> values(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto v = get(rows[i])) {
          values[i] = std::string(*v);
          valid[i] = 1;
        }
      }
      add(std::move(name), true, std::move(values), std::move(valid));
    }
  }

  // Identifier columns: each id as its 36-character text, all of a column in one buffer; rows
  // that repeat the row before's id share its text.
  template <class Row, class Get>
  void id(std::string name, std::span<const Row> rows, Get get) {
    IdTexts texts(*this, rows.size(), true);
    for (std::size_t i = 0; i < rows.size(); ++i) texts.put(i, get(rows[i]));
    add_views(std::move(name), false, texts.views, {}, texts.codes);
  }
  // An identifier column whose values seldom repeat (one or two rows per order): stored
  // without a dictionary.
  template <class Row, class Get>
  void distinct_id(std::string name, std::span<const Row> rows, Get get) {
    IdTexts texts(*this, rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) texts.put(i, get(rows[i]));
    add_views(std::move(name), false, texts.views, {}, texts.codes);
    schema_.columns.back().distinct = true;
  }
  template <class Row, class Get>
  void optional_id(std::string name, std::span<const Row> rows, Get get) {
    IdTexts texts(*this, rows.size(), true);
    std::vector<std::uint8_t> valid(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (const auto& v = get(rows[i])) {
        texts.put(i, *v);
        valid[i] = 1;
      }
    }
    add_views(std::move(name), true, texts.views, std::move(valid), texts.codes);
  }

  const columnar::Schema& schema() const { return schema_; }
  const std::vector<columnar::ColumnValues>& columns() const { return columns_; }

  // Creates the part's folder and writes the columns as one Parquet file through `fs`
  // (temporary name, fsync, rename). io failures for the folder and the file, serialization
  // for the rest.
  Status write(files::FileSystem& fs, const std::filesystem::path& path,
               compute::ComputeArena* helpers = nullptr) const;
  // The part's write, its rows handed to `slot`'s stream too when it streams: then they are
  // encoded once, as the final file's row group, and the part file is those same bytes (it
  // is read back as any other part). A part whose stream is gone is written as write() does.
  // A part that could not be encoded or written withdraws from the stream. With `helpers`,
  // a part of many rows is encoded in pieces of its columns, on this thread and on the
  // helpers' workers that are free (a part that someone waits for).
  Status write_part(files::FileSystem& fs, const std::filesystem::path& path, StreamSlot& slot,
                    compute::ComputeArena* helpers = nullptr) const;

 private:
  void push(std::string name, columnar::ColumnType type, bool nullable, columnar::ColumnValues values);
  static constexpr std::size_t kIdText = 36;
  // The hyphenated lower-case text of `id`, as Uuid::to_string writes it.
  static void write_id(const Uuid& id, char* out);
  // A column of few distinct texts also names them, each once in the order it first appears,
  // and each row's index among them, so that the encoder takes the indices instead of hashing
  // every row's text (columnar::ColumnValues). More distinct texts than this: the texts alone.
  static constexpr std::size_t kMostCodedTexts = 64;
  struct Codes {
    std::vector<std::string_view>* dictionary = nullptr;  // held in views_; none: not coded
    std::vector<std::int32_t>* codes = nullptr;           // held in codes_
  };
  Codes start_codes(std::size_t rows);
  // The codes of a column of texts given as views.
  struct TextCodes {
    TextCodes(Frame& frame, std::size_t rows) : coded(frame.start_codes(rows)) {}
    void put(std::size_t i, std::string_view text) {
      if (coded.dictionary == nullptr) return;
      std::vector<std::string_view>& texts = *coded.dictionary;
      std::size_t k = 0;
      // The names of enumerations are the same literals row after row: compared by place first.
      while (k < texts.size() && !(texts[k].data() == text.data() && texts[k].size() == text.size()) &&
             texts[k] != text) {
        ++k;
      }
      if (k == texts.size()) {
        if (k == kMostCodedTexts) {
          coded = Codes{};
          return;
        }
        texts.push_back(text);
      }
      (*coded.codes)[i] = static_cast<std::int32_t>(k);
    }
    Codes coded;
  };
  // The texts of an id column being filled, and their codes unless it is distinct: a row that
  // repeats the id of the row before, or (coded) of any row before, shares its text.
  struct IdTexts {
    IdTexts(Frame& frame, std::size_t rows, bool coded_ids)
        : chars(frame.chars_.emplace_back()),
          views(frame.views_.emplace_back(rows)),
          codes(coded_ids ? frame.start_codes(rows) : Codes{}) {
      // Room for a text a row, never filled ahead: the views point into it, so it must not
      // move, and most rows share the text of a row before.
      chars.reserve(rows * kIdText);
    }
    void put(std::size_t i, const Uuid& id) {
      if (!have_last_ || !(last_ == id)) take(i, id);
      views[i] = views[last_row_];
      if (codes.codes != nullptr) (*codes.codes)[i] = last_code_;
    }
    std::string& chars;
    std::vector<std::string_view>& views;
    Codes codes;

   private:
    // `id` at row `i` differs from the row before's: the row and code of its text.
    void take(std::size_t i, const Uuid& id) {
      have_last_ = true;
      last_ = id;
      if (codes.codes != nullptr) {
        for (std::size_t k = 0; k < ids_.size(); ++k) {
          if (ids_[k] == id) {
            last_row_ = rows_[k];
            last_code_ = static_cast<std::int32_t>(k);
            return;
          }
        }
      }
      const std::size_t at = chars.size();
      chars.resize(at + kIdText);
      write_id(id, chars.data() + at);
      views[i] = std::string_view(chars.data() + at, kIdText);
      last_row_ = i;
      if (codes.codes == nullptr) return;
      if (ids_.size() == kMostCodedTexts) {
        codes = Codes{};
        return;
      }
      last_code_ = static_cast<std::int32_t>(ids_.size());
      ids_.push_back(id);
      rows_.push_back(i);
      codes.dictionary->push_back(views[i]);
    }
    std::vector<Uuid> ids_;          // the distinct ids so far, in order of first appearance
    std::vector<std::size_t> rows_;  // the row holding each one's text
    bool have_last_ = false;
    Uuid last_;
    std::size_t last_row_ = 0;
    std::int32_t last_code_ = 0;
  };
  // A text column of `views` (held in views_), with its codes when it has any.
  void add_views(std::string name, bool nullable, const std::vector<std::string_view>& views,
                 std::vector<std::uint8_t> valid, Codes codes);
  void add_views(std::string name, bool nullable, const std::vector<std::string_view>& views,
                 std::vector<std::uint8_t> valid);
  void add_views(std::string name, bool nullable, const std::vector<std::string_view>& views,
                 std::vector<std::uint8_t> valid, const TextCodes& codes) {
    add_views(std::move(name), nullable, views, std::move(valid), codes.coded);
  }

  std::size_t rows_;
  columnar::Schema schema_;
  std::vector<columnar::ColumnValues> columns_;
  // Storage behind the spans of `columns_` (deques keep addresses stable).
  std::deque<std::vector<std::int64_t>> i64_;
  std::deque<std::vector<std::uint64_t>> u64_;
  std::deque<std::vector<double>> f64_;
  std::deque<std::vector<std::string>> text_;
  std::deque<std::string> chars_;
  std::deque<std::vector<std::string_view>> views_;
  std::deque<std::vector<std::uint8_t>> valid_;
  std::deque<std::vector<std::int32_t>> codes_;
};

}  // namespace qv::engine::core::journal::detail

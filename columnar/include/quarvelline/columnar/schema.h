#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::columnar {

// The column types our files store. `timestamp_ms`: INT64 timestamp, millisecond unit,
// adjusted to UTC. `float64`: DOUBLE. `int64`/`uint64`: INT64, signed or unsigned.
// `utf8`: UTF-8 text.
enum class ColumnType : std::uint8_t { timestamp_ms, float64, int64, uint64, utf8 };

std::string_view column_type_name(ColumnType type);

// How a column's values are laid out in its pages; the values read back are the same either
// way. `plain`: as they are (text through a dictionary unless the column is `distinct`).
// `delta`: integers and times as the differences between neighbours, bit-packed: keys that
// only grow (sequence numbers, the times of a series) take a few bits a value instead of eight
// bytes that the compressor has to go through. `split`: 64-bit floats byte plane by byte plane
// (the first byte of every value, then the second...), which lets the compressor find the
// bytes that a slowly moving series keeps (sign, exponent, leading digits).
enum class Encoding : std::uint8_t { plain, delta, split };

std::string_view encoding_name(Encoding encoding);

struct Column {
  std::string name;
  ColumnType type = ColumnType::float64;
  bool nullable = false;
  // Text whose values seldom repeat (the ids of orders): written without a dictionary, which
  // would cost its hashing and comparing of every value and then outgrow its page anyway.
  // The values and their order are the same either way; only the encoding differs.
  bool distinct = false;
  // `delta` only for integer and time columns, `split` only for float columns.
  Encoding encoding = Encoding::plain;

  friend bool operator==(const Column&, const Column&) = default;
};

// The ordered, named, typed columns of one file.
struct Schema {
  std::vector<Column> columns;

  std::optional<std::size_t> index_of(std::string_view name) const;
  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace qv::columnar

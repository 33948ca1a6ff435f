/*
 * Names column types and encodings with string literals, whose views never dangle, and looks up a
 * column's position by name.
 */
#include "quarvelline/columnar/schema.h"

namespace qv::columnar {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::timestamp_ms: return "timestamp_ms";
    case ColumnType::float64: return "float64";
    case ColumnType::int64: return "int64";
    case ColumnType::uint64: return "uint64";
    case ColumnType::utf8: return "utf8";
  }
  // A value that no case lists, such as one cast from an integer, ends here.
  return "unknown";
}

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::plain: return "plain";
    case Encoding::delta: return "delta";
    case Encoding::split: return "split";
  }
  return "unknown";
}

// Scans linearly in schema order, so of duplicate names the lowest index wins.
std::optional<std::size_t> Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace qv::columnar

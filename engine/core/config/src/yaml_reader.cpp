/*
 * Reads YAML text into a Value tree in which each value is marked as coming from the file layer.
 * The text is checked as UTF-8 and parsed by yaml-cpp, then a recursive walk copies the nodes,
 * typing plain scalars and counting against one shared budget. The root must end up as a table,
 * and an empty document counts as an empty one. Parser exceptions and broken limits both come back
 * as errors, with a position where one is known.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "document.h"
#include "text.h"

namespace qv::engine::core::config {
namespace {

// A configuration document is small; aliases can make a short text expand into a huge tree, so
// the tree built from it is bounded.
constexpr std::size_t kMaxValues = 1'000'000;
// The root has depth 0, so a value at depth 128 is accepted and one at 129 is refused.
constexpr int kMaxDepth = 128;

// One instance is passed by reference through the whole walk, so the limit covers the document and
// not each branch.
struct Budget {
  std::size_t values = 0;
};

// Plain scalars by the YAML 1.2 core schema: null, booleans, integers (decimal, 0o octal, 0x hex),
// floating-point numbers (with .inf and .nan), else text. An integer beyond 64 bits is a float.
Value type_plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null(Layer::file);
  if (s == "true" || s == "True" || s == "TRUE") return Value::of_bool(true, Layer::file);
  if (s == "false" || s == "False" || s == "FALSE") return Value::of_bool(false, Layer::file);
  const std::string_view v = s;
  // Reads digits after a base prefix. An empty result means they do not fit the base, and the
  // scalar then falls through to the later rules: "0o8" ends as text.
  auto based = [&](std::string_view digits, int base) -> std::optional<Value> {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      const bool ok = base == 8 ? (c >= '0' && c <= '7')
                                : (is_ascii_digit(c) || (to_ascii_lower(c) >= 'a' && to_ascii_lower(c) <= 'f'));
      if (!ok) return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    if (ec == std::errc::result_out_of_range) {
      double f = 0.0;
      // Rebuilds the value as a double when 64 bits are too few: 0x10000000000000000 becomes 2^64.
      for (const char c : digits) {
        f = f * base + (is_ascii_digit(c) ? c - '0' : to_ascii_lower(c) - 'a' + 10);
      }
      return Value::of_float(f, Layer::file);
    }
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return Value::of_unsigned(n, Layer::file);
  };
  if (v.starts_with("0o")) {
    if (auto n = based(v.substr(2), 8)) return *n;
  }
  if (v.starts_with("0x")) {
    if (auto n = based(v.substr(2), 16)) return *n;
  }
  std::string_view digits = v;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Leading zeros do not mean octal, so "010" is 10. Numbers without a minus are stored as
  // unsigned, those with one as signed, including "-0".
  if (all_digits) {
    if (!negative) {
      if (auto n = parse_unsigned(digits)) return Value::of_unsigned(*n, Layer::file);
    } else if (auto n = parse_signed(v)) {
      return Value::of_signed(*n, Layer::file);
    }
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  if (all_digits || v.find_first_of(".eE") != std::string_view::npos) {
    if (auto f = parse_decimal_float(v)) return Value::of_float(*f, Layer::file);
  }
  std::string_view special = v;
  const bool minus = special.starts_with('-');
  if (special.starts_with('-') || special.starts_with('+')) special.remove_prefix(1);
  if (special == ".inf" || special == ".Inf" || special == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value::of_float(minus ? -inf : inf, Layer::file);
  }
  // Compared with the sign still in place, so "-.nan" stays text although "-.inf" is a number.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value::of_float(std::numeric_limits<double>::quiet_NaN(), Layer::file);
  return Value::of_text(s, Layer::file);
}

// yaml-cpp counts lines and columns from zero, while messages count from one.
std::string at(const YAML::Mark& mark) { return fmt::format("at line {} column {}", mark.line + 1, mark.column + 1); }

Result<Value> convert(const YAML::Node& node, int depth, Budget& budget) {
  // Each visit counts, so a node reached through several aliases is charged every time. Both
  // limits are tested before any child is visited, which stops the expansion early.
  if (++budget.values > kMaxValues) return fail("the document holds more than {} values", kMaxValues);
  if (depth > kMaxDepth) return fail("the document is nested more than {} levels deep {}", kMaxDepth, at(node.Mark()));
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value::null(Layer::file);
    case YAML::NodeType::Scalar: {
      // yaml-cpp tags a quoted or block scalar "!" and a plain one "?".
      const std::string& tag = node.Tag();
      // Quoting decides the type: "8080" in quotes stays text, while a bare 8080 becomes a number.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::of_text(node.Scalar(), Layer::file);
      return type_plain_scalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value list = Value::of_list(Layer::file);
      list.list.reserve(node.size());
      for (const auto& item : node) {
        auto value = convert(item, depth + 1, budget);
        if (!value) return value;
        list.list.push_back(std::move(*value));
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Value table = Value::of_table(Layer::file);
      for (const auto& entry : node) {
        if (entry.first.IsNull()) return fail("a mapping key is null {}", at(entry.first.Mark()));
        // Keys are stored by their raw text and not typed, so the keys 1 and "1" are the same
        // entry.
        if (!entry.first.IsScalar()) return fail("a mapping key is not a scalar {}", at(entry.first.Mark()));
        auto value = convert(entry.second, depth + 1, budget);
        if (!value) return value;
        // A key given twice: the later entry replaces the earlier one whole.
        table.table.insert_or_assign(entry.first.Scalar(), std::move(*value));
      }
      return table;
    }
  }
  return Value::null(Layer::file);
}

}  // namespace

Result<Value> read_yaml(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Budget budget;
    auto value = convert(root, 0, budget);
    if (!value) return value;
    // An empty file, or one with only comments, parses as null and means that nothing is set.
    if (value->kind == Value::Kind::null) return Value::of_table(Layer::file);
    if (!value->is_table()) {
      return fail("invalid type: found {}, expected a map", value->kind == Value::Kind::list ? "sequence" : "a scalar");
    }
    return value;
  } catch (const YAML::Exception& e) {
    // This handler must come before the general one, since YAML::Exception derives from
    // std::exception and only it carries a position.
    return fail("{} {}", e.msg, at(e.mark));
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace qv::engine::core::config

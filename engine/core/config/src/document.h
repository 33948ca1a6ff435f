// The merged configuration document: typed values, each remembering the layer that supplied it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"

namespace qv::engine::core::config {

// The layers of the document, in the order they are merged.
enum class Layer : std::uint8_t { file, installed_port, environment };

struct Value {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, character, text, list, table };

  Kind kind = Kind::null;
  Layer layer = Layer::file;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;
  double floating = 0.0;
  char32_t character = 0;
  std::string text;
  std::vector<Value> list;
  std::map<std::string, Value> table;  // entries in ascending byte order of their keys

  static Value make(Kind kind, Layer layer) {
    Value v;
    v.kind = kind;
    v.layer = layer;
    return v;
  }
  static Value null(Layer layer) { return make(Kind::null, layer); }
  static Value of_bool(bool b, Layer layer) {
    Value v = make(Kind::boolean, layer);
    v.boolean = b;
    return v;
  }
  static Value of_unsigned(std::uint64_t n, Layer layer) {
    Value v = make(Kind::unsigned_int, layer);
    v.unsigned_int = n;
    return v;
  }
  static Value of_signed(std::int64_t n, Layer layer) {
    Value v = make(Kind::signed_int, layer);
    v.signed_int = n;
    return v;
  }
  static Value of_float(double f, Layer layer) {
    Value v = make(Kind::floating, layer);
    v.floating = f;
    return v;
  }
  static Value of_char(char32_t c, Layer layer) {
    Value v = make(Kind::character, layer);
    v.character = c;
    return v;
  }
  static Value of_text(std::string t, Layer layer) {
    Value v = make(Kind::text, layer);
    v.text = std::move(t);
    return v;
  }
  static Value of_list(Layer layer) { return make(Kind::list, layer); }
  static Value of_table(Layer layer) { return make(Kind::table, layer); }

  bool is_table() const { return kind == Kind::table; }
};

// Adds a later layer: tables merge key by key, recursively; any other value replaces the earlier
// one whole (a list is never appended to).
void merge(Value& into, Value later);

// Types the text of one environment variable: true/false, numbers, double-quoted texts, a
// quoted character, lists in brackets and mappings in braces; anything that is not one whole
// literal is the text exactly as written. Never fails.
Value parse_environment_value(std::string_view text);

// The key path an environment variable sets: the name without the QUARVELLINE_ENGINE_ prefix
// (any letter case), "__" separating keys, in small letters. Nothing for a name that does not
// carry the prefix or leaves an empty key.
std::optional<std::vector<std::string>> environment_key(std::string_view name);

// Every QUARVELLINE_ENGINE_ variable merged into one table, in the order given.
Value environment_layer(const Environment& environment);

// Reads UTF-8 YAML text into a document value (plain scalars typed by the YAML 1.2 core schema,
// quoted scalars as text). An empty document is an empty table; a root of another kind fails.
Result<Value> read_yaml(std::string_view text);

// The form used in messages for a user's text: double quotes, a backslash before every double
// quote and backslash, control characters as \n, \r, \t, \0 or \u{hex}.
std::string quoted_form(std::string_view text);

}  // namespace qv::engine::core::config

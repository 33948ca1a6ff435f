/*
 * Turns environment variables into typed configuration values and lays one layer of values over
 * another. A variable's name becomes a key path and its text a typed value; the value is then
 * wrapped in one table per key and merged into a common root, so variables that share leading keys
 * end up in the same table. Typing is done by a recursive descent parser that moves a single
 * position through the text. When the parser refuses, the untouched text becomes the value, so
 * malformed input shows up as text and not as an error.
 */
#include "document.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "text.h"

namespace qv::engine::core::config {
namespace {

constexpr std::string_view kPrefix = "QUARVELLINE_ENGINE_";

// Reads environment values by the forms of parse_environment_value; each method returns false
// when its form does not fit, and the caller then keeps the whole text.
class EnvironmentValueParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit EnvironmentValueParser(std::string_view text) : text_(text) {}

  bool whole(Value& out) {
    if (!value(out, 0)) return false;
    skip_blanks();
    // Leftover characters refuse the value: for a,b the parser reads a, stops at the comma, and
    // the caller keeps a,b as one text.
    return pos_ == text_.size();
  }

 private:
  // Nested lists and mappings beyond this depth are taken as text rather than recursing further.
  static constexpr int kMaxDepth = 64;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  bool value(Value& out, int depth) {
    // The outermost value has depth 0. A list at depth 64 is still read, but an element inside it
    // would have depth 65 and refuses the whole text.
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (at_end()) return run(out);
    switch (peek()) {
      case '{': return table(out, depth);
      case '[': return list(out, depth);
      case '"': return basic_string(out);
      case '\'':
        // On refusal character puts the position back on the quote, so run reads it again and
        // 'abc' becomes a text that keeps its quotes.
        if (character(out)) return true;
        return run(out);
      default: return run(out);
    }
  }

  bool table(Value& out, int depth) {
    ++pos_;  // {
    out = Value::of_table(Layer::environment);
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_blanks();
      std::string key;
      // A key must follow each comma, so {a=1,} is refused.
      if (!table_key(key)) return false;
      skip_blanks();
      if (at_end() || peek() != '=') return false;
      ++pos_;
      Value item;
      if (!value(item, depth + 1)) return false;
      // A repeated key keeps its last value: {a=1,a=2} gives 2.
      out.table.insert_or_assign(std::move(key), std::move(item));
      skip_blanks();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Keys written inside a value keep their letter case, unlike those taken from a variable's name,
  // which environment_key lowers.
  bool table_key(std::string& key) {
    if (at_end()) return false;
    if (peek() == '"') {
      Value quoted_key;
      if (!basic_string(quoted_key)) return false;
      key = std::move(quoted_key.text);
      return true;
    }
    const std::size_t start = pos_;
    while (!at_end() && (is_ascii_alnum(peek()) || peek() == '_' || peek() == '-')) ++pos_;
    if (pos_ == start) return false;
    key.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool list(Value& out, int depth) {
    ++pos_;  // [
    out = Value::of_list(Layer::environment);
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Value item;
      // After a trailing comma, as in [1,], run finds an empty word before the bracket and refuses
      // the list.
      if (!value(item, depth + 1)) return false;
      out.list.push_back(std::move(item));
      skip_blanks();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // A double-quoted text with the escapes of TOML basic strings.
  bool basic_string(Value& out) {
    ++pos_;  // "
    std::string text;
    while (true) {
      if (at_end()) return false;
      const char c = text_[pos_++];
      if (c == '"') break;
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      if (at_end()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case 'b': text.push_back('\b'); break;
        case 't': text.push_back('\t'); break;
        case 'n': text.push_back('\n'); break;
        case 'f': text.push_back('\f'); break;
        case 'r': text.push_back('\r'); break;
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          // Checked first because substr would quietly return fewer digits near the end of the
          // text.
          if (text_.size() - pos_ < digits) return false;
          std::uint32_t code = 0;
          const auto hex = text_.substr(pos_, digits);
          const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
          // from_chars stops at the first character that is not a hex digit, so the end must be
          // compared too; otherwise 12G4 would pass as 0x12.
          if (ec != std::errc{} || end != hex.data() + hex.size()) return false;
          if (!text::is_scalar_value(code)) return false;
          text::append_utf8(text, code);
          pos_ += digits;
          break;
        }
        default: return false;
      }
    }
    out = Value::of_text(std::move(text), Layer::environment);
    return true;
  }

  // ' one character '
  bool character(Value& out) {
    const std::size_t start = pos_;
    ++pos_;
    const text::Utf8Char decoded = pos_ < text_.size() ? text::decode_utf8(text_, pos_) : text::Utf8Char{0, 0};
    const char32_t code = decoded.code;
    const std::size_t length = decoded.size;
    // For 'a' the position is 1 and the length 1, so the closing quote is expected at index 2 and
    // reading goes on at 3. An undecodable character has length 0.
    if (length == 0 || pos_ + length >= text_.size() || text_[pos_ + length] != '\'') {
      pos_ = start;
      return false;
    }
    pos_ += length + 1;
    out = Value::of_char(code, Layer::environment);
    return true;
  }

  // Anything else: the characters up to the first comma, bracket or brace, typed as a boolean,
  // a number or a text.
  bool run(Value& out) {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = peek();
      // An equals sign does not end the run, so {a=b=c} gives a the text b=c.
      if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') break;
      ++pos_;
    }
    const std::string_view word = trim_blanks(text_.substr(start, pos_ - start));
    // Blank text also ends here: value has skipped its blanks, start is past 0, and the blanks
    // survive in the caller's copy.
    if (word.empty() && start != 0) return false;  // an empty element: not one whole literal
    out = type_word(word);
    return true;
  }

  // The order decides the kind. Only a word with a dot is tried as floating, so 1e5 never becomes
  // a float, and unsigned is tried before signed, so a number that both could hold gets the
  // unsigned kind.
  static Value type_word(std::string_view word) {
    if (word == "true") return Value::of_bool(true, Layer::environment);
    if (word == "false") return Value::of_bool(false, Layer::environment);
    if (word.find('.') != std::string_view::npos) {
      if (auto f = parse_decimal_float(word)) return Value::of_float(*f, Layer::environment);
    }
    if (auto u = parse_unsigned(word.starts_with('+') ? word.substr(1) : word)) {
      return Value::of_unsigned(*u, Layer::environment);
    }
    if (auto i = parse_signed(word)) return Value::of_signed(*i, Layer::environment);
    return Value::of_text(std::string(word), Layer::environment);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// When two tables merge, the earlier one keeps its own layer mark while new or replaced entries
// bring theirs. A later error about the table itself therefore names the earlier layer.
void merge(Value& into, Value later) {
  if (into.is_table() && later.is_table()) {
    for (auto& [key, value] : later.table) {
      auto found = into.table.find(key);
      if (found == into.table.end()) {
        into.table.emplace(key, std::move(value));
      } else {
        merge(found->second, std::move(value));
      }
    }
    return;
  }
  into = std::move(later);
}

Value parse_environment_value(std::string_view text) {
  Value out;
  EnvironmentValueParser parser(text);
  // A refused parse may leave out half filled, so it is dropped and the value is built afresh from
  // the text.
  if (parser.whole(out)) return out;
  return Value::of_text(std::string(text), Layer::environment);
}

std::optional<std::vector<std::string>> environment_key(std::string_view name) {
  name = trim_blanks(name);
  if (name.size() < kPrefix.size() || !equals_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(kPrefix.size());
  std::string dotted;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Pairs are taken from the left: A___B becomes A._B, giving the keys a and _b.
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      dotted.push_back('.');
      ++i;
    } else {
      dotted.push_back(rest[i]);
    }
  }
  const std::string_view trimmed = trim_blanks(dotted);
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    // A dot already present in the name separates keys just as a double underscore does.
    const std::size_t dot = trimmed.find('.', start);
    const std::string_view segment = trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Covers a bare prefix as well as a leading, doubled or trailing separator, such as SERVER__.
    if (segment.empty()) return std::nullopt;
    keys.push_back(ascii_lower(segment));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return keys;
}

Value environment_layer(const Environment& environment) {
  Value root = Value::of_table(Layer::environment);
  for (const auto& [name, text] : environment.variables()) {
    auto keys = environment_key(name);
    if (!keys) continue;
    Value value = parse_environment_value(text);
    // Wraps from the last key outwards: for core and storage_dir the value first becomes
    // {storage_dir: value}, then {core: {storage_dir: value}}. merge can then join it with other
    // core settings.
    for (auto key = keys->rbegin(); key != keys->rend(); ++key) {
      Value table = Value::of_table(Layer::environment);
      table.table.emplace(*key, std::move(value));
      value = std::move(table);
    }
    merge(root, std::move(value));
  }
  return root;
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    append_escaped(out, c, '"');
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::engine::core::config

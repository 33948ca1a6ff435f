// Reading and checking an indicator declaration.
#include "quarvelline/quant/indicators/declaration.h"

#include <array>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "quarvelline/base/json/reader.h"
#include "quarvelline/quant/indicators/instrument.h"

namespace qv::quant::indicators {
namespace {

using json::ReadError;
using json::Reader;
using json::ReadStatus;
using json::Token;

template <class T>
using Read = json::ReadResult<T>;

ReadStatus failed(ReadError e) { return std::unexpected(std::move(e)); }

// ---------------------------------------------------------------------------------------------
// Values.

Read<std::string> read_string(Reader& r) {
  auto s = r.string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

Read<std::optional<std::string>> read_label(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::null) {
    if (auto n = r.null(); !n) return std::unexpected(std::move(n.error()));
    return std::optional<std::string>();
  }
  auto s = read_string(r);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Read<std::uint32_t> read_version(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::number) return std::unexpected(r.invalid_type("u32"));
  auto n = r.number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind == json::Number::Kind::floating) return std::unexpected(r.invalid_type(*n, "u32"));
  if (n->kind == json::Number::Kind::negative_integer || n->u > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(r.invalid_value(*n, "u32"));
  }
  return static_cast<std::uint32_t>(n->u);
}

ReadError unknown_kind(const Reader& r, std::string_view text) {
  return r.error(fmt::format("unknown variant `{}`, expected {}", text, kind_texts_expected()));
}

// A kind text, or an object whose single key is the kind text and whose value is null.
Read<IndicatorKind> read_kind(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::string) {
    auto s = r.string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto kind = parse_kind(*s);
    if (!kind) return std::unexpected(unknown_kind(r, *s));
    return *kind;
  }
  if (*t != Token::object) return std::unexpected(r.invalid_type("enum IndicatorKind"));
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
  bool first = true;
  std::string_view key;
  auto more = r.next_key(first, key);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.error("invalid type: map, expected enum IndicatorKind"));
  auto kind = parse_kind(key);
  if (!kind) return std::unexpected(unknown_kind(r, key));
  auto value = r.peek();
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value != Token::null) return std::unexpected(r.invalid_type("unit variant"));
  if (auto n = r.null(); !n) return std::unexpected(std::move(n.error()));
  more = r.next_key(first, key);
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error("expected the object of a kind to hold one key"));
  return *kind;
}

// The source alternatives are tried in order on the value as a whole.
std::optional<Source> match_source(const json::Value& v) {
  auto rule_of = [](std::string_view text) -> std::optional<Rule> {
    if (text == "first") return Rule::first;
    if (text == "all") return Rule::all;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto rule = rule_of(v.as_string())) return Source{*rule};
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  const json::Object& o = v.as_object();
  if (o.size() == 1 && o.begin()->value.is_null()) {
    if (auto rule = rule_of(o.begin()->name)) return Source{*rule};
  }
  if (const json::Value* id = o.find("ticker_id"); id != nullptr && id->is_string()) {
    if (auto parsed = Uuid::parse(id->as_string())) return Source{Source::Ticker{*parsed}};
  }
  const json::Value* symbol = o.find("symbol");
  const json::Value* market = o.find("market");
  if (symbol != nullptr && market != nullptr && symbol->is_string() && market->is_string()) {
    return Source{Source::Symbol{symbol->as_string(), market->as_string()}};
  }
  return std::nullopt;
}

Read<Source> read_source(Reader& r) {
  json::Value v;
  if (auto s = json::read_value(r, v); !s) return std::unexpected(std::move(s.error()));
  auto source = match_source(v);
  if (!source) return std::unexpected(r.error("data did not match any variant of untagged enum Source"));
  return std::move(*source);
}

// ---------------------------------------------------------------------------------------------
// Records.

constexpr std::array<std::string_view, 5> entry_keys = {"name", "kind", "params", "source", "label"};

ReadStatus read_entry_field(Reader& r, std::size_t index, Entry& e) {
  switch (index) {
    case 0: {
      auto s = read_string(r);
      if (!s) return failed(std::move(s.error()));
      e.name = std::move(*s);
      return {};
    }
    case 1: {
      auto k = read_kind(r);
      if (!k) return failed(std::move(k.error()));
      e.kind = *k;
      return {};
    }
    case 2: return json::read_value(r, e.params);
    case 3: {
      auto s = read_source(r);
      if (!s) return failed(std::move(s.error()));
      e.source = std::move(*s);
      return {};
    }
    default: break;
  }
  auto l = read_label(r);
  if (!l) return failed(std::move(l.error()));
  e.label = std::move(*l);
  return {};
}

Read<Entry> read_entry(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  Entry e;
  if (*t == Token::object) {
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    std::array<bool, 5> seen{};
    bool first = true;
    std::string_view key;
    while (true) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::size_t index = entry_keys.size();
      for (std::size_t i = 0; i < entry_keys.size(); ++i) {
        if (entry_keys[i] == key) index = i;
      }
      if (index == entry_keys.size()) {
        return std::unexpected(r.error(fmt::format(
            "unknown field `{}`, expected one of `name`, `kind`, `params`, `source`, `label`", key)));
      }
      if (seen[index]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
      seen[index] = true;
      if (auto s = read_entry_field(r, index, e); !s) return std::unexpected(std::move(s.error()));
    }
    if (!seen[0]) return std::unexpected(r.error("missing field `name`"));
    if (!seen[1]) return std::unexpected(r.error("missing field `kind`"));
    return e;
  }
  if (*t == Token::array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
    bool first = true;
    std::size_t read = 0;
    for (; read < entry_keys.size(); ++read) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto s = read_entry_field(r, read, e); !s) return std::unexpected(std::move(s.error()));
    }
    if (read < 2) {
      return std::unexpected(r.error(fmt::format("invalid length {}, expected struct Entry with 5 elements", read)));
    }
    if (read == entry_keys.size()) {
      if (auto end = r.end_positional(first, read, entry_keys.size()); !end) {
        return std::unexpected(std::move(end.error()));
      }
    }
    return e;
  }
  return std::unexpected(r.invalid_type("struct Entry"));
}

Read<std::vector<Entry>> read_entries(Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
  std::vector<Entry> entries;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto e = read_entry(r);
    if (!e) return std::unexpected(std::move(e.error()));
    entries.push_back(std::move(*e));
  }
  return entries;
}

Read<Declaration> read_declaration(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  Declaration d;
  if (*t == Token::object) {
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    bool have_version = false;
    bool have_indicators = false;
    bool first = true;
    std::string_view key;
    while (true) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == "version") {
        if (have_version) return std::unexpected(r.error("duplicate field `version`"));
        have_version = true;
        auto v = read_version(r);
        if (!v) return std::unexpected(std::move(v.error()));
        d.version = *v;
      } else if (key == "indicators") {
        if (have_indicators) return std::unexpected(r.error("duplicate field `indicators`"));
        have_indicators = true;
        auto entries = read_entries(r);
        if (!entries) return std::unexpected(std::move(entries.error()));
        d.indicators = std::move(*entries);
      } else {
        return std::unexpected(
            r.error(fmt::format("unknown field `{}`, expected `version` or `indicators`", key)));
      }
    }
    if (!have_version) return std::unexpected(r.error("missing field `version`"));
    return d;
  }
  if (*t == Token::array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(r.error("invalid length 0, expected struct Declaration with 2 elements"));
    auto v = read_version(r);
    if (!v) return std::unexpected(std::move(v.error()));
    d.version = *v;
    more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return d;
    auto entries = read_entries(r);
    if (!entries) return std::unexpected(std::move(entries.error()));
    d.indicators = std::move(*entries);
    if (auto end = r.end_positional(first, 2, 2); !end) return std::unexpected(std::move(end.error()));
    return d;
  }
  return std::unexpected(r.invalid_type("struct Declaration"));
}

// ---------------------------------------------------------------------------------------------
// Checks.

// Decodes the next code point of valid UTF-8 text; `i` moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t b0 = byte(i);
  std::size_t length = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  }
  if (i + length > s.size()) length = 1;
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blank(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    if (!is_white_space(next_code_point(name, i))) return false;
  }
  return true;
}

std::optional<IndicatorError> check_entry(const Entry& e, std::unordered_set<std::string>& names) {
  if (blank(e.name)) return IndicatorError{IndicatorError::InvalidEntry{e.name, "an indicator needs a name"}};
  for (char separator : {'.', '@'}) {
    if (e.name.find(separator) != std::string::npos) {
      return IndicatorError{IndicatorError::InvalidEntry{
          e.name,
          fmt::format("'{}' separates a series name into its parts and cannot appear in an indicator's name",
                      separator)}};
    }
  }
  if (!names.insert(e.name).second) return IndicatorError{IndicatorError::DuplicateName{e.name}};
  if (auto built = Instrument::from_params(e.kind, e.params); !built) {
    return IndicatorError{IndicatorError::InvalidEntry{
        e.name, fmt::format("indicator '{}': {}", kind_text(e.kind), built.error().message())}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Declaration, IndicatorError> Declaration::parse(std::string_view text) {
  Reader reader(text);
  auto read = read_declaration(reader);
  if (read) {
    if (auto end = reader.finish(); !end) read = std::unexpected(std::move(end.error()));
  }
  if (!read) return std::unexpected(IndicatorError{IndicatorError::InvalidJson{read.error().message()}});
  if (read->version != 1) return std::unexpected(IndicatorError{IndicatorError::UnsupportedVersion{read->version, 1}});
  std::unordered_set<std::string> names;
  for (const Entry& e : read->indicators) {
    if (auto bad = check_entry(e, names)) return std::unexpected(std::move(*bad));
  }
  return std::move(*read);
}

}  // namespace qv::quant::indicators

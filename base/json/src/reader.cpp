/*
 * Pulls values one by one out of JSON text, or out of an in-memory value through the same
 * operations. Public reads test value_ first: when it is unset they scan text_ from pos_,
 * otherwise they go on to the in-memory or the event functions. The caller opens a container, asks
 * for the next key or element until it gets false, and reads or skips exactly one value after each
 * true. After a key the colon stays pending until the value is read. Returned strings are often
 * views into the input or into a scratch buffer that a later read overwrites.
 */
#include "quarvelline/base/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "quarvelline/base/json/field_messages.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/text.h"

namespace qv::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Peeks at the next value and fails unless it is of kind `kind`, naming `expected`.
ReadStatus expect_token(Reader& reader, Token kind, std::string_view expected) {
  auto t = reader.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // invalid_type reads a scalar in order to describe it, so a malformed one is reported as
  // malformed and not as the wrong kind.
  if (*t != kind) return std::unexpected(reader.invalid_type(expected));
  return {};
}

}  // namespace

std::string ReadError::message() const {
  if (line == 0) return what;
  return fmt::format("{} at line {} column {}", what, line, column);
}

std::string ReadError::message_with_path() const {
  if (path.empty()) return message();
  return fmt::format("{}: {}", path, message());
}

// The path grows from the inside out, each level putting its own segment in front as the error
// passes up. Starting from "id", below(3) gives "[3].id" and below("items") then gives
// "items[3].id".
ReadError& ReadError::below(std::string_view segment) {
  // A key is set off from what follows it by a point, a list position is not.
  if (path.empty()) {
    path = segment;
  } else {
    path = fmt::format("{}{}{}", segment, path.front() == '[' ? "" : ".", path);
  }
  return *this;
}

ReadError& ReadError::below(std::size_t index) { return below(fmt::format("[{}]", index)); }

// float_found keeps the ".0" of a whole number, so 3 and 3.0 stay apart in messages: integer `3`
// against floating point `3.0`.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.u);
    case Number::Kind::negative_integer: return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating: break;
  }
  return fmt::format("floating point `{}`", float_found(n.f));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append(fmt::format("\\u{{{:x}}}", c));
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters U+0080 to U+009F
      out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else {
      // Other bytes, those of longer UTF-8 sequences among them, are copied as they are.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Keeps a view of the text, which must outlive the reader and the views it hands out.
Reader::Reader(std::string_view text, ReaderContext context) : text_(text), context_(context) {}

// Whatever the context says, from_value is set, so errors carry no line or column. next_ starts at
// the root, the one value due.
Reader::Reader(ValueTag, const Value& value, ReaderContext context)
    : context_(context), value_(&value), next_(&value) {
  context_.from_value = true;
}

Reader Reader::over(const Value& value, ReaderContext context) { return Reader(ValueTag{}, value, context); }

namespace {
// The whole buffer, the inline one of a short text too (which no allocator sees).
void wipe_scratch(std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>& scratch) {
  // Growing to the capacity brings in the bytes that earlier, longer strings left beyond the
  // present size, and does not move the buffer.
  scratch.resize(scratch.capacity());
  wipe_bytes(scratch.data(), scratch.size());
  scratch.clear();
}
}  // namespace

// Strings and keys with escapes leave their decoded text in these two buffers, so both are
// overwritten before they are freed.
Reader::~Reader() {
  wipe_scratch(scratch_);
  wipe_scratch(key_scratch_);
}

// ---- an in-memory value --------------------------------------------------------------------

namespace {

Token token_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return Token::null;
    case Value::Kind::boolean: return Token::boolean;
    case Value::Kind::unsigned_integer:
    case Value::Kind::negative_integer:
    case Value::Kind::floating: return Token::number;
    case Value::Kind::string: return Token::string;
    case Value::Kind::array: return Token::array;
    case Value::Kind::object: break;
  }
  return Token::object;
}

// A kind that is no integer is read as a float, so callers make sure first that the value is a
// number.
Number number_of(const Value& v) {
  Number n;
  switch (v.kind()) {
    case Value::Kind::unsigned_integer: n.kind = Number::Kind::unsigned_integer; n.u = v.as_unsigned(); break;
    case Value::Kind::negative_integer: n.kind = Number::Kind::negative_integer; n.i = v.as_negative(); break;
    default: n.kind = Number::Kind::floating; n.f = v.as_float(); break;
  }
  return n;
}

}  // namespace

// next_ is null when no value is due: after one was taken, or inside a container before value_next
// has been called.
ReadResult<Token> Reader::value_peek() {
  if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
  return token_of(*next_);
}

ReadStatus Reader::value_enter(bool object) {
  auto t = value_peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != (object ? Token::object : Token::array)) {
    return std::unexpected(value_invalid_type(object ? "a map" : "a sequence"));
  }
  // Checked before anything changes. depth_ counts the containers this reader has open and
  // context_.depth is what the context adds to them; with a limit of 128 and nothing added, the
  // 128th level opens and the 129th fails.
  if (depth_ + context_.depth + 1 > context_.depth_limit) return std::unexpected(error("recursion limit exceeded"));
  ++depth_;
  frames_.push_back(Frame{next_, 0});
  // No value is due until value_next picks the first member or element.
  next_ = nullptr;
  return {};
}

// `key` decides how the container is taken, as an object when set and as an array when null, so
// the call has to match the way it was entered. `first` is only cleared, since there are no commas
// to check here.
ReadResult<bool> Reader::value_next(bool& first, std::string_view* key) {
  first = false;
  if (frames_.empty()) return std::unexpected(error("EOF while parsing a value"));
  Frame& top = frames_.back();
  const std::size_t size = key ? top.container->as_object().size() : top.container->as_array().size();
  if (top.next == size) {
    // The container itself was the value due, so closing it leaves none. The frame around it has
    // already moved past this member.
    frames_.pop_back();
    --depth_;
    next_ = nullptr;
    return false;
  }
  if (key) {
    const Member& m = top.container->as_object().begin()[top.next];
    *key = m.name;
    // The name and the value are referred to, not copied, so the Value being read must stay
    // unchanged while the reader is in use.
    next_ = &m.value;
  } else {
    next_ = &top.container->as_array()[top.next];
  }
  ++top.next;
  return true;
}

// The frame is closed before the result is chosen, so the reader stands behind the list on failure
// too. The length told is that of the whole list, not of what was read: five elements for three
// fields give "invalid length 5".
ReadStatus Reader::value_end_positional(std::size_t fields) {
  if (frames_.empty()) return std::unexpected(error("EOF while parsing a list"));
  const std::size_t count = frames_.back().container->as_array().size();
  const bool done = frames_.back().next == count;
  frames_.pop_back();
  --depth_;
  next_ = nullptr;
  if (done) return {};
  if (context_.in_content) {
    return std::unexpected(error(
        fmt::format("invalid length {}, expected {} element{} in sequence", count, fields, fields == 1 ? "" : "s")));
  }
  return std::unexpected(error(fmt::format("invalid length {}, expected fewer elements in array", count)));
}

ReadError Reader::value_invalid_type(std::string_view expected) {
  if (next_ == nullptr) return error("EOF while parsing a value");
  std::string found;
  const Value& v = *next_;
  switch (v.kind()) {
    case Value::Kind::null: found = "null"; break;
    case Value::Kind::boolean: found = v.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Value::Kind::unsigned_integer:
    case Value::Kind::negative_integer:
    case Value::Kind::floating: found = describe_number(number_of(v)); break;
    case Value::Kind::string: found = describe_string(v.as_string()); break;
    case Value::Kind::array: found = "sequence"; break;
    case Value::Kind::object: found = "map"; break;
  }
  // The value counts as taken once it is described, just as the text path reads past a scalar.
  next_ = nullptr;
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- text ----------------------------------------------------------------------------------

ReadError Reader::at(std::size_t index, std::string what) const {
  if (context_.from_value) return ReadError{std::move(what), 0, 0, {}};
  // `index` points just behind the byte meant, which makes the column count from 1 in bytes, not
  // characters.
  return ReadError{std::move(what), line_, index - line_start_, {}};
}

// Points at the last byte taken. Scanners that step over a bad byte before they fail rely on this
// to name that byte.
ReadError Reader::error(std::string what) const { return at(pos_, std::move(what)); }

// Points at the byte about to be read: in `[1 x` the reader stands at index 3 and the column is 4.
// At the end of the text there is no such byte, so the end itself is used.
ReadError Reader::error_peeked(std::string what) const {
  return at(pos_ < text_.size() ? pos_ + 1 : text_.size(), std::move(what));
}

void Reader::skip_whitespace() {
  // The common case is no white space at all. The cast matters where char is signed: non-ASCII
  // bytes would be negative there and miss this exit.
  if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      // Columns are counted from here. Strings refuse a raw line feed, so lines need counting only
      // in this function.
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// The first test serves the usual case of a colon right behind the key. The pending flag is
// cleared only once the colon has been found.
ReadStatus Reader::take_colon() {
  if (pos_ < text_.size() && text_[pos_] == ':') {
    ++pos_;
    colon_pending_ = false;
    return {};
  }
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_peeked("expected `:`"));
  ++pos_;
  colon_pending_ = false;
  return {};
}

// Tells the kind of the next value from its first byte alone; the scanners check the rest. It
// takes a pending colon and white space but nothing of the value, so calling it again gives the
// same answer, and pos_ then stands where the scanners expect it.
ReadResult<Token> Reader::peek() {
  if (value_) [[unlikely]] return events_mode_ ? events_peek() : value_peek();
  if (colon_pending_) {
    if (auto s = take_colon(); !s) return std::unexpected(std::move(s.error()));
  }
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing a value"));
  switch (text_[pos_]) {
    case '{': return Token::object;
    case '[': return Token::array;
    case '"': return Token::string;
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::number;
    default: break;
  }
  return std::unexpected(error_peeked("expected value"));
}

// Finds duplicate names in two ways. The first kFewNames of an object lie one after another in
// name_text_ and are compared one by one; when a further one arrives they move to a set. The key
// is copied in both cases, since it may be a view into a buffer that the next key overwrites.
ReadStatus Reader::add_name(std::string_view key) {
  OpenNames& open = open_names_.back();
  if (open.many) {
    if (!many_names_.back().emplace(key).second) return std::unexpected(error(duplicate_field(key)));
    return {};
  }
  for (std::size_t i = open.first_span; i < name_spans_.size(); ++i) {
    const NameSpan span = name_spans_[i];
    if (span.size == key.size() && std::string_view(name_text_).substr(span.at, span.size) == key) {
      return std::unexpected(error(duplicate_field(key)));
    }
  }
  if (name_spans_.size() - open.first_span < kFewNames) {
    name_spans_.push_back({name_text_.size(), key.size()});
    name_text_.append(key);
    return {};
  }
  // A large object: its names move to a set of their own.
  auto& names = many_names_.emplace_back();
  for (std::size_t i = open.first_span; i < name_spans_.size(); ++i) {
    names.emplace(std::string_view(name_text_).substr(name_spans_[i].at, name_spans_[i].size));
  }
  names.emplace(key);
  // The names now live in the set, so both shared buffers go back to their size before this
  // object. That is possible because the innermost open object's names are at the end of both.
  name_spans_.resize(open.first_span);
  name_text_.resize(open.text_size);
  open.many = true;
  return {};
}

// Only an object that outgrew the short list has a set, hence the test before the pop. Objects
// close in the reverse order of opening, so the last entry of each stack belongs to this one.
void Reader::close_names() {
  const OpenNames open = open_names_.back();
  open_names_.pop_back();
  if (open.many) many_names_.pop_back();
  name_spans_.resize(open.first_span);
  name_text_.resize(open.text_size);
}

// Expects pos_ on the bracket itself. The limit is checked before anything changes, and counts the
// container about to open.
ReadStatus Reader::enter(char open) {
  if (depth_ + context_.depth + 1 > context_.depth_limit) {
    return std::unexpected(error_peeked("recursion limit exceeded"));
  }
  if (open == '{' && context_.unique_names) [[unlikely]] {
    // Remembers where the shared name buffers end now, so that close_names can cut them back.
    // Arrays push no entry, and so next_element pops none.
    open_names_.push_back({name_spans_.size(), name_text_.size()});
  }
  ++pos_;
  ++depth_;
  return {};
}

ReadStatus Reader::begin_object() {
  if (value_) [[unlikely]] return events_mode_ ? events_enter(true) : value_enter(true);
  if (!stands_at('{')) {
    // This way also takes a pending colon and white space through peek, or gives the error for a
    // value of another kind.
    if (auto s = expect_token(*this, Token::object, "a map"); !s) return s;
  }
  return enter('{');
}

ReadStatus Reader::begin_array() {
  if (value_) [[unlikely]] return events_mode_ ? events_enter(false) : value_enter(false);
  if (!stands_at('[')) {
    if (auto s = expect_token(*this, Token::array, "a sequence"); !s) return s;
  }
  return enter('[');
}

// The caller sets `first` to true before the first call and leaves it alone afterwards; it tells
// whether a comma is due. Keys have a scratch buffer of their own, so one stays valid while its
// string value is read, but a key with escapes in a nested object overwrites it.
ReadResult<bool> Reader::next_key(bool& first, std::string_view& key) {
  if (value_) [[unlikely]] return events_mode_ ? events_next(first, &key, nullptr) : value_next(first, &key);
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    if (context_.unique_names && !open_names_.empty()) [[unlikely]] close_names();
    return false;
  }
  if (c == ',' && !first) {
    ++pos_;
    skip_whitespace();
    if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing a value"));
    c = text_[pos_];
    // A comma has been taken, so `{"a":1,}` is told as a trailing comma and not as a bad key.
    if (c == '}') return std::unexpected(error_peeked("trailing comma"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_peeked("expected `,` or `}`"));
  }
  // This also catches a comma ahead of the first member: in `{,` the comma is still in `c`.
  if (c != '"') return std::unexpected(error_peeked("key must be a string"));
  if (auto s = scan_string(key_scratch_, key); !s) return std::unexpected(std::move(s.error()));
  if (context_.unique_names && !open_names_.empty()) [[unlikely]] {
    if (auto s = add_name(key); !s) return std::unexpected(std::move(s.error()));
  }
  // The colon is left to the read of the value, so a duplicate name is told before a missing
  // colon.
  colon_pending_ = true;
  return true;
}

// Only the separator is checked, not the element. `[,` therefore gets true here, and the read that
// follows fails with "expected value".
ReadResult<bool> Reader::next_element(bool& first) {
  if (value_) [[unlikely]] return events_mode_ ? events_next(first, nullptr, nullptr) : value_next(first, nullptr);
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c == ',' && !first) {
    ++pos_;
    skip_whitespace();
    if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing a value"));
    if (text_[pos_] == ']') return std::unexpected(error_peeked("trailing comma"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_peeked("expected `,` or `]`"));
  }
  return true;
}

ReadResult<bool> Reader::next_field(bool& first, std::string_view& key, std::optional<std::size_t>& index) {
  // Cleared on each call, as events_next sets it only for a member named by its position;
  // otherwise the last member's position would remain.
  index.reset();
  if (events_mode_) [[unlikely]] return events_next(first, &key, &index);
  return next_key(first, key);
}

// An event array tells its length up front, so one that is too long fails before a field is read.
// For text and in-memory values the surplus shows only in end_positional.
ReadStatus Reader::begin_positional(std::size_t fields) {
  if (events_mode_) [[unlikely]] {
    auto t = events_peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == Token::array && events_[at_].u > fields) {
      return std::unexpected(error(fmt::format("array had incorrect length, expected {}", fields)));
    }
  }
  return begin_array();
}

// Closes a list read by position once all its fields have been taken, and fails when elements are
// left. `read` is the number already taken and `fields` the number wanted; `first` goes on to
// next_element, which has to know whether a comma is due.
ReadStatus Reader::end_positional(bool& first, std::size_t read, std::size_t fields) {
  if (value_) [[unlikely]] {
    if (!events_mode_) return value_end_positional(fields);
    if (events_left_.empty()) return std::unexpected(error("EOF while parsing a list"));
    const bool done = events_left_.back() == 0;
    events_left_.pop_back();
    if (done) return {};
    return std::unexpected(error(fmt::format("array had incorrect length, expected {}", fields)));
  }
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(error_peeked("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  // Plain text stops at the first surplus byte. A comma followed by the bracket is told apart, so
  // `[1,]` for one field gives "trailing comma" and `[1,2]` gives "trailing characters".
  if (!context_.from_value && !context_.in_content) {
    if (text_[pos_] == ',') {
      ++pos_;
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        return std::unexpected(error_peeked("trailing comma"));
      }
    }
    return std::unexpected(error_peeked("trailing characters"));
  }
  // Held content tells the full length, so the surplus is read through and counted: `[1,2,3,4]`
  // for two fields starts at 2, counts two more and gives "invalid length 4, expected 2 elements
  // in sequence". A fault in the surplus is told instead.
  std::size_t count = read;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = skip(); !s) return s;
    ++count;
  }
  if (context_.in_content) {
    return std::unexpected(
        error(fmt::format("invalid length {}, expected {} element{} in sequence", count, fields,
                          fields == 1 ? "" : "s")));
  }
  return std::unexpected(
      error(fmt::format("invalid length {}, expected fewer elements in array", count)));
}

// Expects pos_ on the opening quote. A string without escapes is returned as a view of the input;
// from the first backslash on, pieces of plain text and decoded escapes are gathered in `scratch`.
// `start` marks the beginning of the piece not yet copied.
ReadStatus Reader::scan_string(Scratch& scratch, std::string_view& out) {
  ++pos_;  // opening quote
  std::size_t start = pos_;
  bool escaped = false;
  bool bad_utf8 = false;
  const std::size_t size = text_.size();
  while (true) {
    // Eight plain bytes at a time: none is a quote, a backslash, a control or a non-ASCII byte.
    while (size - pos_ >= 8) {
      std::uint64_t w;
      // memcpy allows a load from an address of any alignment. The order of the bytes does not
      // matter, as the test only asks whether one of the eight is special.
      std::memcpy(&w, text_.data() + pos_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101u;
      constexpr std::uint64_t highs = 0x8080808080808080u;
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // Each term sets a byte's high bit for one case: below 0x20, a quote, a backslash, and
      // non-ASCII through `w` itself. For a quote the xor gives 0, and 0 minus 1 borrows up to
      // 0xFF. A borrow may mark the byte after a real hit as well, which does no harm: the loop
      // below finds the exact place.
      const std::uint64_t special = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                    ((slash - ones) & ~slash) | w;
      if ((special & highs) != 0) break;
      pos_ += 8;
    }
    // Finds the exact byte that stopped the fast loop, and handles the last seven bytes or fewer.
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ == size) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (escaped) {
        // The piece behind the last escape: for `a\nb` the scratch already holds "a" and the line
        // feed, and "b" is added here.
        scratch.append(text_.substr(start, pos_ - start));
        out = scratch;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      if (bad_utf8) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c >= 0x80) {
      const std::size_t n = text::utf8_length(text_, pos_);
      if (n == 0) {
        // Only noted, and told at the closing quote, so a missing quote, a control character or a
        // bad escape further on is reported first.
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += n;
      }
      continue;
    }
    if (c < 0x20) {
      // Stepping over the byte first makes error() point at the control character itself.
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // backslash
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    scratch.append(text_.substr(start, pos_ - start));
    ++pos_;
    if (auto s = scan_escape(scratch); !s) return s;
    start = pos_;
  }
}

ReadStatus Reader::scan_escape(Scratch& scratch) {
  const std::size_t size = text_.size();
  if (pos_ == size) return std::unexpected(error("EOF while parsing a string"));
  const char e = text_[pos_++];
  switch (e) {
    case '"': scratch.push_back('"'); return {};
    case '\\': scratch.push_back('\\'); return {};
    case '/': scratch.push_back('/'); return {};
    case 'b': scratch.push_back('\b'); return {};
    case 'f': scratch.push_back('\f'); return {};
    case 'n': scratch.push_back('\n'); return {};
    case 'r': scratch.push_back('\r'); return {};
    case 't': scratch.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = scan_hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(scratch, *n);
    return {};
  }
  for (const char want : {'\\', 'u'}) {
    if (pos_ == size) return std::unexpected(error("EOF while parsing a string"));
    if (text_[pos_] != want) {
      ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++pos_;
  }
  auto n2 = scan_hex4();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  text::append_utf8(scratch, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

ReadResult<std::uint32_t> Reader::scan_hex4() {
  const std::size_t size = text_.size();
  if (size - pos_ < 4) {
    // With fewer than four bytes left the error is placed at the end of the text, even when a
    // closing quote stands among them.
    pos_ = size;
    return std::unexpected(error("EOF while parsing a string"));
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = text::hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  // All four bytes are taken before a bad digit is told, so the error points at the fourth and not
  // at the bad one.
  pos_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return v;
}

// Checks the literal against the JSON grammar and picks its kind on the way. Whole numbers are
// built in `mantissa`; the rest is parsed a second time, by from_chars. pos_ must stand on the
// minus sign or the first digit.
ReadStatus Reader::scan_number(Number& out, bool value_needed) {
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == size) return std::unexpected(error("EOF while parsing a value"));
  const char c0 = text_[pos_++];
  std::uint64_t mantissa = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant digits before the point
  if (c0 == '0') {
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(error_peeked("invalid number"));
  } else if (c0 >= '1' && c0 <= '9') {
    mantissa = static_cast<std::uint64_t>(c0 - '0');
    int_digits = 1;
    while (pos_ < size && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow) {
        // Tests mantissa * 10 + d against the maximum without computing it. At 1844674407370955161
        // a further 5 still fits, being exactly the largest 64-bit value, and a 6 overflows.
        if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          mantissa = mantissa * 10 + d;
        }
      }
      // Counted after an overflow too, because the range check at the end needs the full number of
      // digits.
      ++int_digits;
      ++pos_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  std::size_t leading_fraction_zeros = 0;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ == size) return std::unexpected(error_peeked("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_peeked("invalid number"));
    // Zeros behind the point are counted only when the whole part is 0: 0.00123 has two, 1.001
    // counts none.
    bool significant = int_digits > 0;
    while (pos_ < size && is_digit(text_[pos_])) {
      if (!significant) {
        if (text_[pos_] == '0') {
          ++leading_fraction_zeros;
        } else {
          significant = true;
        }
      }
      ++pos_;
    }
  }
  std::int64_t exponent = 0;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool minus = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) minus = text_[pos_++] == '-';
    if (pos_ == size) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_++])) return std::unexpected(error("invalid number"));
    exponent = text_[pos_ - 1] - '0';
    while (pos_ < size && is_digit(text_[pos_])) {
      // Growth stops once the value has reached a billion, so it stays below ten billion and
      // cannot overflow, while the remaining digits are still read past.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (minus) exponent = -exponent;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = mantissa;
      return {};
    }
    // "-0" is left to the floating branch, which keeps its sign, and so are integers below -2^63.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::negative_integer;
      // 2^63 has no positive form in 64 signed bits, so the smallest value is named directly
      // instead of being negated.
      out.i = mantissa == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(mantissa);
      return {};
    }
  }
  out.kind = Number::Kind::floating;
  if (!value_needed) return {};  // skipped: the literal's form is checked, its range is not
  double value = 0.0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells overflow from underflow.
    const std::int64_t magnitude =
        int_digits > 0 ? exponent + static_cast<std::int64_t>(int_digits)
                       : exponent - static_cast<std::int64_t>(leading_fraction_zeros);
    // 1e400 has magnitude 401 and is refused; 0.001e-400 has -402 and becomes a zero that keeps
    // its sign.
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  out.f = value;
  return {};
}

// `rest` is the word without its first letter. What follows the word is not looked at: in `truex`
// the x is left for the next step to refuse.
ReadStatus Reader::scan_literal(std::string_view rest) {
  ++pos_;  // first letter, already seen by peek
  for (const char want : rest) {
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// The view is good until the next string read at most when it lies in scratch_, so a caller that
// keeps the text must copy it. An in-memory string is handed out from the Value itself.
ReadResult<std::string_view> Reader::string() {
  if (value_) [[unlikely]] {
    if (events_mode_) return events_string();
    if (next_ == nullptr || !next_->is_string()) return std::unexpected(value_invalid_type("a string"));
    const std::string& text = next_->as_string();
    next_ = nullptr;
    return std::string_view(text);
  }
  if (!stands_at('"')) {
    if (auto s = expect_token(*this, Token::string, "a string"); !s) return std::unexpected(std::move(s.error()));
  }
  std::string_view out;
  if (auto s = scan_string(scratch_, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<Number> Reader::number() {
  if (value_) [[unlikely]] {
    if (events_mode_) return events_number();
    if (next_ == nullptr || !next_->is_number()) return std::unexpected(value_invalid_type("f64"));
    const Number n = number_of(*next_);
    next_ = nullptr;
    return n;
  }
  // The check also brings pos_ to the first byte of the literal, which scan_number requires.
  if (auto s = expect_token(*this, Token::number, "f64"); !s) return std::unexpected(std::move(s.error()));
  Number n;
  if (auto s = scan_number(n, true); !s) return std::unexpected(std::move(s.error()));
  return n;
}

ReadResult<bool> Reader::boolean() {
  if (value_) [[unlikely]] {
    if (events_mode_) {
      auto t = events_peek();
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t != Token::boolean) return std::unexpected(events_invalid_type("a boolean"));
      return events_[at_++].flag;
    }
    if (next_ == nullptr || !next_->is_bool()) return std::unexpected(value_invalid_type("a boolean"));
    const bool b = next_->as_bool();
    next_ = nullptr;
    return b;
  }
  if (auto s = expect_token(*this, Token::boolean, "a boolean"); !s) return std::unexpected(std::move(s.error()));
  const bool value = text_[pos_] == 't';
  if (auto s = scan_literal(value ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
  return value;
}

ReadStatus Reader::null() {
  if (value_) [[unlikely]] {
    if (events_mode_) {
      auto t = events_peek();
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t != Token::null) return std::unexpected(events_invalid_type("unit"));
      ++at_;
      return {};
    }
    if (next_ == nullptr || !next_->is_null()) return std::unexpected(value_invalid_type("unit"));
    next_ = nullptr;
    return {};
  }
  if (auto s = expect_token(*this, Token::null, "unit"); !s) return s;
  return scan_literal("ull");
}

// Reads past one value and checks its grammar as it goes. Nested containers recurse, and the depth
// limit in enter() bounds how far.
ReadStatus Reader::skip_any() {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  switch (*t) {
    case Token::object: {
      if (auto s = enter('{'); !s) return s;
      bool first = true;
      std::string_view key;
      while (true) {
        auto more = next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = skip_any(); !s) return s;
      }
    }
    case Token::array: {
      if (auto s = enter('['); !s) return s;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = skip_any(); !s) return s;
      }
    }
    case Token::string: {
      std::string_view ignored;
      return scan_string(scratch_, ignored);
    }
    case Token::number: {
      Number ignored;
      // The flag decides whether a skipped number that is too large, such as 1e400, is an error or
      // passes by its form alone.
      return scan_number(ignored, context_.checked_skips);
    }
    case Token::boolean: return scan_literal(text_[pos_] == 't' ? "rue" : "alse");
    case Token::null: return scan_literal("ull");
    case Token::bytes: break;  // never in text
  }
  return {};
}

ReadStatus Reader::skip() {
  if (value_) {
    if (events_mode_) return events_skip();
    if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
    // An in-memory value has no grammar left to check, so dropping the pointer passes it whole.
    next_ = nullptr;
    return {};
  }
  return skip_any();
}

ReadResult<std::string_view> Reader::raw() {
  if (value_) [[unlikely]] {
    if (events_mode_) return std::unexpected(error("a value of this format cannot be held as JSON text"));
    if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
    // The text is made here, so the reader has to own it. Adding at the front leaves earlier texts
    // where they are, and views given out before stay valid.
    const std::string& text = raw_texts_.emplace_front(dump(*next_));
    next_ = nullptr;
    return std::string_view(text);
  }
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // Taken after peek, so the colon and the white space ahead of the value stay out; white space
  // inside it is kept.
  const std::size_t start = pos_;
  if (auto s = skip_any(); !s) return std::unexpected(std::move(s.error()));
  return text_.substr(start, pos_ - start);
}

// Gives -1 at the end of the text and for readers that are not over text. It does not take a
// pending colon, so straight after next_key it reports the colon.
int Reader::next_byte() {
  if (value_) [[unlikely]] return -1;
  skip_whitespace();
  if (pos_ == text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

// Only white space may follow the last value in a text.
ReadStatus Reader::finish() {
  if (value_) [[unlikely]] return {};
  skip_whitespace();
  if (pos_ != text_.size()) return std::unexpected(error_peeked("trailing characters"));
  return {};
}

// Scalars are read so that the message can show them, and the error then points at their end.
// Containers are only named: they are not entered, and the error stays in front of the bracket.
ReadError Reader::invalid_type(std::string_view expected) {
  if (value_) [[unlikely]] return events_mode_ ? events_invalid_type(expected) : value_invalid_type(expected);
  auto t = peek();
  if (!t) return std::move(t.error());
  std::string found;
  switch (*t) {
    case Token::object: found = "map"; break;
    case Token::array: found = "sequence"; break;
    case Token::string: {
      std::string_view s;
      if (auto st = scan_string(scratch_, s); !st) return std::move(st.error());
      found = describe_string(s);
      break;
    }
    case Token::number: {
      Number n;
      if (auto st = scan_number(n, true); !st) return std::move(st.error());
      found = describe_number(n);
      break;
    }
    case Token::boolean: {
      const bool value = text_[pos_] == 't';
      if (auto st = scan_literal(value ? "rue" : "alse"); !st) return std::move(st.error());
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::null: {
      if (auto st = scan_literal("ull"); !st) return std::move(st.error());
      found = "null";
      break;
    }
    case Token::bytes: break;  // never in text
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// For a number already read: nothing more is taken, and the error points at the byte before pos_.
ReadError Reader::invalid_type(const Number& found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe_number(found), expected));
}

ReadError Reader::invalid_value(const Number& found, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe_number(found), expected));
}

// Keeps a value for reading later through content_reader: a pointer for an in-memory value, a view
// of the text otherwise. Neither is a copy that Held owns, so what they point into must outlive
// it.
ReadResult<Held> Reader::hold() {
  if (value_) {
    if (events_mode_) return std::unexpected(error("a value of this format cannot be held as JSON text"));
    if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
    Held held{{}, next_};
    next_ = nullptr;
    return held;
  }
  auto text = raw();
  if (!text) return std::unexpected(std::move(text.error()));
  return Held{*text, nullptr};
}

// Notes where the text read stands, so that rewind can return to it after an attempt. The number
// of open objects goes along because their names are kept in stacks of their own. on_trial_ is a
// flag and not a count, so the first rewind ends the trial.
Reader::Mark Reader::begin_trial() {
  on_trial_ = true;
  return Mark{pos_, line_, line_start_, depth_, colon_pending_, open_names_.size()};
}

void Reader::rewind(const Mark& mark) {
  // The line counters must go back together with the position, or later errors would give a wrong
  // line and column.
  pos_ = mark.pos;
  line_ = mark.line;
  line_start_ = mark.line_start;
  depth_ = mark.depth;
  colon_pending_ = mark.colon_pending;
  // The objects opened since the mark close with it; those around it were not touched (their
  // names were taken before it).
  while (open_names_.size() > mark.open_objects) close_names();
  on_trial_ = false;
}

// Reads a held value as content: nesting is counted from 0 again under the same limit, and
// in_content selects the error texts that tell the expected number of elements.
Reader Reader::content_reader(const Held& held) const {
  if (held.value) return Reader(ValueTag{}, *held.value, ReaderContext{true, true, 0, context_.depth_limit});
  return content_reader(held.text);
}

Reader Reader::content_reader(std::string_view raw) const {
  return Reader(raw, ReaderContext{context_.from_value, true, 0, context_.depth_limit});
}

// A reader over held text counts lines from the start of that piece. This keeps the message and
// path of its error and takes line and column from one made by the outer reader.
ReadError Reader::relocate(ReadError fault, const ReadError& at_fault) const {
  fault.line = at_fault.line;
  fault.column = at_fault.column;
  return fault;
}

}  // namespace qv::json

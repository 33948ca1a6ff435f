/*
 * Turns a stream of calls such as begin_object, key and number into either JSON text or a Value
 * tree, depending on which constructor was used. Each output method first tests root_: when set,
 * values go through place into the tree, otherwise they are appended to the string. Text output
 * tracks commas with one has_items_ flag per open container and with after_key_; tree output
 * tracks open_ and the pending key_. Callers must pair each begin with its end and give a key
 * before each value in an object.
 */
#include "quarvelline/base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/large_pages.h"
#include "quarvelline/base/text.h"
#include "quarvelline/base/json/value.h"
#include "append_short.h"

namespace qv::json {
namespace {

using detail::append_short;

// Bytes written as they are inside a JSON string: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // Must agree with the test in append_string; 0x7F counts as plain in both.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

std::size_t plain_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// `before`, `text` between quotes and `after` (each at most one byte, 0 for none), appended
// at once without clearing the room first: `text` needs no escape.
void append_quoted(std::string& out, char before, std::string_view text, char after) {
  const std::size_t at = out.size();
  // With ',' before, the text id and ':' after, n is 2 + 2 + 1 + 1 = 6 bytes. The text must not
  // point into out, since making room may move the buffer.
  const std::size_t n = text.size() + 2 + (before != 0 ? 1 : 0) + (after != 0 ? 1 : 0);
  // Room is made first, doubling: the string then only sets its length.
  if (out.capacity() - at < n) out.reserve(std::max(at + n, 2 * out.capacity()));
  out.resize_and_overwrite(at + n, [&](char* data, std::size_t) {
    char* p = data + at;
    if (before != 0) *p++ = before;
    *p++ = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '"';
    if (after != 0) *p = after;
    return at + n;
  });
}


}  // namespace

// Copies in runs: start marks the first byte not yet written and i scans ahead, so a run is
// flushed only when an escape interrupts it. For a"b, the run a is flushed, \" is appended, start
// becomes 2 and the final append writes b.
void append_string(std::string& out, std::string_view text) {
  std::size_t i = plain_prefix(text);
  if (i == text.size()) {
    append_quoted(out, 0, text, 0);
    return;
  }
  out.push_back('"');
  std::size_t start = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 1;
    if (c >= 0x80) {
      const text::Utf8Span span = text::utf8_span(text, i);
      // A well-formed multibyte character needs no escape and simply stays in the pending run.
      if (span.valid) {
        i += span.size;
        continue;
      }
      skip = span.size;
    }
    out.append(text.substr(start, i - start));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(text::kHexDigits[c >> 4]);
          out.push_back(text::kHexDigits[c & 0xF]);
        } else {
          out.append("\xEF\xBF\xBD");  // one U+FFFD for the maximal subpart of an ill-formed sequence
        }
        break;
    }
    i += skip;
    start = i;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

void reserve_text(std::string& out, std::size_t bytes) {
  out.reserve(bytes);
  // Comes after the reserve because the advice applies to the buffer at its present address;
  // growing past this capacity would move the text elsewhere.
  advise_large_pages(out.data(), out.capacity());
}

std::string valid_utf8(std::string_view text) { return text::replace_invalid_utf8(text); }


Writer::Writer(std::string& out, Layout layout) : out_(&out), layout_(layout) {}

Writer::Writer(Value& out) : root_(&out) {}

// Stores v in the innermost open container, or as the root when none is open, and returns its
// address. Only the innermost container can grow, so the addresses held in open_ for the outer
// ones stay valid until it is closed.
Value* Writer::place(Value v) {
  if (open_.empty()) {
    *root_ = std::move(v);
    return root_;
  }
  Value& container = *open_.back();
  if (container.is_array()) {
    container.as_array().push_back(std::move(v));
    return &container.as_array().back();
  }
  Object& object = container.as_object();
  // set takes its own copy of key_, leaving it intact for the lookup that follows, which is needed
  // because the member may land anywhere in name order.
  object.set(key_, std::move(v));
  return object.find(key_);
}

void Writer::newline_indent() {
  out_->push_back('\n');
  // Two spaces for each container still open, so depth 2 gives four.
  out_->append(2 * has_items_.size(), ' ');
}

// Writes whatever separates this value from the previous one. After a key nothing is due, as key
// has already written the comma and colon; at top level there is nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_->push_back(',');
  has_items_.back() = true;
  if (layout_ == Layout::pretty) newline_indent();
}

void Writer::null() {
  if (root_) {
    place(Value());
    return;
  }
  before_value();
  out_->append("null");
}

void Writer::boolean(bool value) {
  if (root_) {
    place(Value(value));
    return;
  }
  before_value();
  out_->append(value ? "true" : "false");
}

void Writer::number(std::uint64_t value) {
  if (root_) {
    place(Value(value));
    return;
  }
  before_value();
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run out
  // of room and ec can be ignored.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  append_short(*out_, buf, static_cast<std::size_t>(end - buf));
}

void Writer::number(std::int64_t value) {
  if (root_) {
    place(Value(value));
    return;
  }
  before_value();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  append_short(*out_, buf, static_cast<std::size_t>(end - buf));
}

void Writer::number(double value) {
  if (root_) {
    place(Value(value));
    return;
  }
  before_value();
  append_float_json(*out_, value);
}

void Writer::string(std::string_view text) {
  if (root_) {
    place(Value(valid_utf8(text)));
    return;
  }
  before_value();
  append_string(*out_, text);
}

// The caller guarantees that the text needs no escaping; it is not checked. The work of
// before_value is repeated here so that in compact layout the comma and the quoted text go out in
// one append.
void Writer::plain_string(std::string_view text) {
  if (root_) {
    place(Value(std::string(text)));
    return;
  }
  char before = 0;
  if (after_key_) {
    after_key_ = false;
  } else if (!has_items_.empty()) {
    if (has_items_.back()) before = ',';
    has_items_.back() = true;
    if (layout_ == Layout::pretty) {
      if (before != 0) out_->push_back(before);
      before = 0;
      newline_indent();
    }
  }
  append_quoted(*out_, before, text, 0);
}

// Text output copies json_text as it stands, so it must be one complete JSON value. Tree output
// parses it and stores null if that fails.
void Writer::raw(std::string_view json_text) {
  if (root_) {
    auto parsed = parse_value(json_text);
    place(parsed ? std::move(*parsed) : Value());
    return;
  }
  before_value();
  out_->append(json_text);
}

void Writer::begin_object() {
  if (root_) {
    open_.push_back(place(Value(Object{})));
    return;
  }
  before_value();
  out_->push_back('{');
  has_items_.push_back(false);
}

// For a tree the name is only remembered until place stores the next value under it.
void Writer::key(std::string_view name) {
  if (root_) {
    key_ = valid_utf8(name);
    return;
  }
  const bool comma = has_items_.back();
  has_items_.back() = true;
  // Tells the value that follows not to write a comma of its own.
  after_key_ = true;
  if (layout_ == Layout::compact && plain_prefix(name) == name.size()) {
    append_quoted(*out_, comma ? ',' : '\0', name, ':');
    return;
  }
  if (comma) out_->push_back(',');
  if (layout_ == Layout::pretty) newline_indent();
  append_string(*out_, name);
  out_->append(layout_ == Layout::pretty ? ": " : ":");
}

// The name must need no escaping. Tree output and pretty layout gain nothing from the shortcut and
// go through key.
void Writer::plain_key(std::string_view name) {
  if (root_ || layout_ != Layout::compact) {
    key(name);
    return;
  }
  const bool comma = has_items_.back();
  has_items_.back() = true;
  after_key_ = true;
  append_quoted(*out_, comma ? ',' : '\0', name, ':');
}

void Writer::end_object() {
  if (root_) {
    open_.pop_back();
    return;
  }
  // The flag is read before it is popped, and the pop comes before the indent so that the closing
  // brace lines up with the parent level. An empty object stays {} even in pretty layout.
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && layout_ == Layout::pretty) newline_indent();
  out_->push_back('}');
}

void Writer::begin_array() {
  if (root_) {
    open_.push_back(place(Value(Array{})));
    return;
  }
  before_value();
  out_->push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  if (root_) {
    open_.pop_back();
    return;
  }
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && layout_ == Layout::pretty) newline_indent();
  out_->push_back(']');
}

}  // namespace qv::json

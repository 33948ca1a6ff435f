#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

class Value;

// compact: no white space at all (API replies). pretty: two spaces of indentation per level,
// one member or element per line, ": " after each key, "{}" and "[]" for empty containers,
// line feeds, and no line end after the last closing bracket (stored records).
enum class Layout : std::uint8_t { compact, pretty };

// Appends one JSON text to a string, piece by piece. Texts are written between double quotes
// with `\"`, `\\`, `\b`, `\t`, `\n`, `\f`, `\r` and `\u00XX` for the other control characters;
// everything else is written as its UTF-8 bytes (a byte sequence that is no UTF-8 is written
// as U+FFFD, so the output always reads back). Floats are written in their JSON form
// (3.0, 1e16); NaN and infinities as null.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact);
  // Builds `out` as a free-form value instead of text, holding what reading the text back
  // would give: the same numbers, NaN and infinities as null, texts as UTF-8 with U+FFFD
  // for stray bytes, and of a name given twice in one object the later value.
  explicit Writer(Value& out);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  // A text the caller knows to need no escape and to be UTF-8 (printable ASCII without `"`
  // and `\`, as ids and times are): written as string() would, without looking at it.
  void plain_string(std::string_view text);
  // A complete JSON text written as it is (a raw value kept from reading).
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view name);
  // A name the caller knows to need no escape (see detail::needs_no_escape).
  void plain_key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  Layout layout() const { return layout_; }

 private:
  void before_value();
  void newline_indent();
  // Building a value: puts `v` where the next value goes and returns where it now lives.
  Value* place(Value v);

  std::string* out_ = nullptr;
  Layout layout_ = Layout::compact;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
  Value* root_ = nullptr;     // set: building a value
  std::vector<Value*> open_;  // the containers open in it
  std::string key_;           // the name of the next member
};

namespace detail {

// Whether `text` is written between quotes as it is: printable ASCII without `"` and `\`.
constexpr bool needs_no_escape(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace detail

// `text` with every byte that starts no UTF-8 sequence replaced by U+FFFD, as it is written.
std::string valid_utf8(std::string_view text);

// Makes room in `out` for at least `bytes` of text. A room of megabytes (a long reply) is
// asked of the system in large pages where it has them: filling it then takes a few hundred
// page faults instead of one per 4 KiB.
void reserve_text(std::string& out, std::size_t bytes);

// Appends `text` as a JSON string (with its quotes).
void append_string(std::string& out, std::string_view text);

}  // namespace qv::json

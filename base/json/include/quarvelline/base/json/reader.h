#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <forward_list>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/wipe.h"

namespace qv::json {

class Value;

// A fault met while reading: the system's description ("missing field `x`") and, when it was
// read from text, where reading stopped (line from 1; column = bytes of that line read so far).
struct ReadError {
  std::string what;
  std::size_t line = 0;  // 0: no position (read from an in-memory value)
  std::size_t column = 0;
  // Where below the value read the fault lies: the keys and list positions that lead to it,
  // as in `data[2].interval` (empty: at the value itself, or a fault of a record as a whole
  // such as a missing field).
  std::string path;

  // "what at line L column C", or `what` alone without a position.
  std::string message() const;
  // The message after "path: " when the fault lies below the value read.
  std::string message_with_path() const;
  Error error() const { return Error(message()); }
  // Puts a key (`name`) or a list position (`[3]`) in front of the path, on the way out of
  // the value that holds it.
  ReadError& below(std::string_view segment);
  ReadError& below(std::size_t index);
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;
using ReadStatus = Result<void, ReadError>;

// The kind of the next value. `bytes` is a byte string that is no text, which only a binary
// format has (MessagePack's bin and ext).
enum class Token : std::uint8_t { object, array, string, number, boolean, null, bytes };

// A number literal: integer and float literals stay apart. A literal without fraction and
// exponent is `unsigned_integer` when it is not negative and fits 64 bits, `negative_integer`
// when it fits signed 64 bits, and `floating` otherwise (so 18446744073709551616 and -0 are
// floats); 14.0 and 1e2 are floats.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer
  double f = 0.0;       // floating

  double as_double() const {
    switch (kind) {
      case Kind::unsigned_integer: return static_cast<double>(u);
      case Kind::negative_integer: return static_cast<double>(i);
      case Kind::floating: break;
    }
    return f;
  }
};

// How a value found is named in messages: "integer `5`", "floating point `14.0`".
std::string describe_number(const Number& n);
// "string \"x\"" with backslash escapes.
std::string describe_string(std::string_view text);

// Where a reader's text came from; decides positions and the too-long array message.
struct ReaderContext {
  bool from_value = false;   // the text was written from an in-memory value: errors carry no position
  bool in_content = false;   // the members of an internally tagged union, held until its end
  std::uint32_t depth = 0;   // nesting levels already open around this text
  std::uint32_t depth_limit = 127;
  // Every object's member names must differ, known or not: a name met again in the same
  // object fails with "duplicate field `x`" at its closing quote (texts that must not be read
  // by position, such as a token's header and payload; skipped values are checked too).
  bool unique_names = false;
  // Skipped numbers have their range checked as if they were read (1e400 fails with "number
  // out of range"), so that a text this reader takes is one that reading it into a value takes.
  bool checked_skips = false;
  // The text holds secret material (a submitted key): parse_value gives every string it builds a
  // buffer of its own, so that moving the value around never copies a string's bytes, and
  // overwrites whatever it built with zeros when reading fails.
  bool secret = false;
};

// Nesting levels that may be open at once; opening one more fails ("recursion limit exceeded").
inline constexpr std::uint32_t max_depth = 127;

// One value of a message in a binary format (MessagePack), as its decoder hands it to the record
// reader: the values in the order they stand, each container first with its size (a map's size
// counts its members, each a key event and a value event). A decoder that stops at a fault ends
// the events with a `fault` holding its text, which the reader reports where it gets to it, so
// the first fault in the message's order wins as it does in text.
struct Event {
  enum class Kind : std::uint8_t {
    null, boolean, unsigned_integer, signed_integer, floating, string, bytes, extension, array, map, fault
  };
  Kind kind = Kind::null;
  bool flag = false;       // boolean
  std::uint64_t u = 0;     // unsigned_integer; the size of an array or a map
  std::int64_t i = 0;      // signed_integer: any signed form, also when its value is not negative
  double f = 0.0;          // floating
  std::string_view bytes;  // string, bytes, extension: the payload; fault: the text
};

// A value set aside to be read later (the held members of a tagged union, the alternatives
// of an untagged one): its exact text, or the in-memory value it is.
struct Held {
  std::string_view text;
  const Value* value = nullptr;
};

// A strict pull reader over one contiguous JSON text, or over an in-memory value (whose
// objects give their members in byte order of name). Each call reads the next piece and
// reports the first fault with the system's message and, for text, its position; after a
// fault the reader must not be used further. Views returned for strings and keys stay valid
// until the next string or key is read (for a value: as long as the value).
class Reader {
 public:
  explicit Reader(std::string_view text, ReaderContext context = {});
  // A reader of `value` itself, not written as text first; faults carry no position.
  static Reader over(const Value& value,
                     ReaderContext context = {.from_value = true, .depth_limit = 0xFFFFFFFFu});
  // A reader of a binary format's events (which, and the texts they point into, outlive it).
  // Faults carry no position, the nesting limit is the decoder's, and the texts are the format's
  // own where it has some: a null is a "unit value"; a text must be UTF-8 ("string found to be
  // invalid utf8: ..."); a record's key may be a text, bytes or the member's position; a record
  // given as a longer array fails before its elements are read ("array had incorrect length,
  // expected N"); a byte string stands for a text where one is expected, and is refused where a
  // free-form value is.
  static Reader over_events(std::span<const Event> events);
  // The texts the reader unescaped into its own buffers are overwritten with zeros when they
  // are released (a grown buffer's old block too, and on drop), whatever the text held.
  ~Reader();
  Reader(const Reader&) = default;
  Reader(Reader&&) noexcept = default;
  Reader& operator=(const Reader&) = default;
  Reader& operator=(Reader&&) noexcept = default;

  // Skips white space and names the kind of the next value without reading it. Fails with
  // "EOF while parsing a value" or "expected value".
  ReadResult<Token> peek();

  // Objects: begin_object(), then next_key() until it returns false (the closing brace is read
  // then). The value of each key is read with any value call, which first reads the colon.
  ReadStatus begin_object();
  ReadResult<bool> next_key(bool& first, std::string_view& key);
  // The next member of a record: like next_key, and in a format that may name a member by its
  // position (MessagePack's integer keys) `index` is that position instead (the key is empty).
  ReadResult<bool> next_field(bool& first, std::string_view& key, std::optional<std::size_t>& index);
  // Arrays: begin_array(), then next_element() until it returns false.
  ReadStatus begin_array();
  ReadResult<bool> next_element(bool& first);
  // The array of a record's positional form, of `fields` members: begin_array(), and in a format
  // that gives the length first, a longer array fails at once.
  ReadStatus begin_positional(std::size_t fields);

  ReadResult<std::string_view> string();
  ReadResult<Number> number();
  ReadResult<bool> boolean();
  ReadStatus null();
  // Reads over any value, checking its form (a number's range is not checked: an unknown
  // member holding 1e400 is skipped).
  ReadStatus skip();
  // Reads over any value like skip() and returns its exact text (for a value: as written
  // compactly).
  ReadResult<std::string_view> raw();
  // Reads over any value like skip() and keeps it for content_reader().
  ReadResult<Held> hold();
  // Only white space may follow ("trailing characters").
  ReadStatus finish();
  // Skips white space and gives the next byte without reading it, or -1 at the end of the text.
  int next_byte();
  // Whether this reader reads the text itself (not an in-memory value, not held members): some
  // shape faults are worded as syntax faults then.
  bool reads_text_directly() const { return !context_.from_value && !context_.in_content; }

  // After the last element of a record's positional form: the array must end here. Longer
  // arrays fail with "trailing characters" (text), "invalid length N, expected fewer elements
  // in array" (an in-memory value) or "invalid length N, expected M elements in sequence"
  // (members of a tagged union); `read` elements were read so far.
  ReadStatus end_positional(bool& first, std::size_t read, std::size_t fields);

  // Faults. `error` points at the bytes read so far; `error_peeked` also counts the next byte.
  ReadError error(std::string what) const;
  ReadError error_peeked(std::string what) const;
  // Reads the next value (a container is left unread) and fails with
  // "invalid type: {found}, expected {expected}".
  ReadError invalid_type(std::string_view expected);
  ReadError invalid_type(const Number& found, std::string_view expected) const;
  ReadError invalid_value(const Number& found, std::string_view expected) const;

  // A reader over `raw` (text this reader returned from raw()) for the held members of a
  // tagged union; its faults are moved to `at` by relocate().
  Reader content_reader(std::string_view raw) const;
  Reader content_reader(const Held& held) const;
  // Moves a fault met in held members to the position `at` (a fault of this reader).
  ReadError relocate(ReadError fault, const ReadError& at) const;

  // A reading on trial, taken back when it fails: begin_trial() gives where reading stands,
  // rewind() puts the reader back there as if nothing after it had been read (a fault met on
  // the way included), end_trial() keeps what was read. Only a reader of text itself
  // (reads_text_directly()) takes trials, one at a time.
  struct Mark {
    std::size_t pos = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::uint32_t depth = 0;
    bool colon_pending = false;
    std::size_t open_objects = 0;
  };
  Mark begin_trial();
  void end_trial() { on_trial_ = false; }
  void rewind(const Mark& mark);
  bool on_trial() const { return on_trial_; }

  const ReaderContext& context() const { return context_; }
  // Whether `piece` lies inside this reader's text (a key read without escapes does).
  bool in_text(std::string_view piece) const {
    return value_ != nullptr ||
           (piece.data() >= text_.data() && piece.data() + piece.size() <= text_.data() + text_.size());
  }
  std::size_t offset() const { return pos_; }

 private:
  void skip_whitespace();
  // Whether the next byte is `c` with nothing before it to read (a value just peeked at).
  bool stands_at(char c) const { return !colon_pending_ && pos_ < text_.size() && text_[pos_] == c; }
  ReadStatus take_colon();
  // Where strings with escapes are unescaped; every block it drops is wiped first.
  using Scratch = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  ReadStatus scan_string(Scratch& scratch, std::string_view& out);
  // The escape after a backslash (`pos_` past it), unescaped onto `scratch`.
  ReadStatus scan_escape(Scratch& scratch);
  // The four hexadecimal digits of a \u escape.
  ReadResult<std::uint32_t> scan_hex4();
  ReadStatus scan_number(Number& out, bool value_needed);
  ReadStatus scan_literal(std::string_view rest);
  ReadStatus enter(char open);
  ReadStatus skip_any();
  ReadError at(std::size_t index, std::string what) const;

  struct ValueTag {};
  Reader(ValueTag, const Value& value, ReaderContext context);

  // Reading an in-memory value: the value the next call reads (null once it was read), and
  // the containers open around it with the index of their next member or element.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  ReadResult<Token> value_peek();
  ReadStatus value_enter(bool object);
  ReadResult<bool> value_next(bool& first, std::string_view* key);
  ReadStatus value_end_positional(std::size_t fields);
  ReadError value_invalid_type(std::string_view expected);

  // Reading a binary format's events: the next one, and the containers open around it with the
  // events still to come in each.
  ReadResult<Token> events_peek();
  ReadStatus events_enter(bool object);
  ReadResult<bool> events_next(bool& first, std::string_view* key, std::optional<std::size_t>* index);
  ReadStatus events_skip();
  ReadError events_invalid_type(std::string_view expected);
  ReadResult<std::string_view> events_string();
  ReadResult<Number> events_number();
  // The description of the event at `at_` in messages.
  std::string events_found() const;
  std::span<const Event> events_;
  std::size_t at_ = 0;
  std::vector<std::uint64_t> events_left_;  // per open container, its events still to come
  bool events_mode_ = false;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  ReaderContext context_;
  std::uint32_t depth_ = 0;
  bool colon_pending_ = false;
  bool on_trial_ = false;
  Scratch scratch_;
  Scratch key_scratch_;
  const Value* value_ = nullptr;  // set: the reader walks this value instead of text
  const Value* next_ = nullptr;
  std::vector<Frame> frames_;
  std::forward_list<std::string> raw_texts_;  // texts raw() wrote for a value (none: no allocation)
  // With unique_names, the member names met so far in the open objects: their texts one after
  // another, and per open object where its names start. An object is checked by comparing with
  // its names in turn until it holds `kFewNames`; from then on it keeps them in a set.
  static constexpr std::size_t kFewNames = 16;
  struct NameSpan {
    std::size_t at;
    std::size_t size;
  };
  struct OpenNames {
    std::size_t first_span;
    std::size_t text_size;
    bool many = false;  // its names are the top set of `many_names_`
  };
  ReadStatus add_name(std::string_view key);
  void close_names();
  std::string name_text_;
  std::vector<NameSpan> name_spans_;
  std::vector<OpenNames> open_names_;
  std::vector<std::set<std::string, std::less<>>> many_names_;
};

}  // namespace qv::json

// The record reader over a binary format's events (MessagePack's, as its decoder hands them
// over): the same operations as over text or an in-memory value, with the format's own texts.
#include "quarvelline/base/json/reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/text.h"

namespace qv::json {

namespace {

using EventKind = Event::Kind;

// All three numeric kinds become one token, and an extension counts as bytes. A fault would fall
// through to object, so events_peek turns faults into errors before it asks here.
Token token_of(const Event& e) {
  switch (e.kind) {
    case EventKind::null: return Token::null;
    case EventKind::boolean: return Token::boolean;
    case EventKind::unsigned_integer:
    case EventKind::signed_integer:
    case EventKind::floating: return Token::number;
    case EventKind::string: return Token::string;
    case EventKind::bytes:
    case EventKind::extension: return Token::bytes;
    case EventKind::array: return Token::array;
    case EventKind::map:
    case EventKind::fault: break;
  }
  return Token::object;
}

// How MessagePack's reader tells a text that is no UTF-8.
std::string invalid_utf8(const text::Utf8Fault& fault) {
  if (fault.cut_short) return fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", fault.at);
  return fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", fault.size,
                     fault.at);
}

}  // namespace

Reader Reader::over_events(std::span<const Event> events) {
  // Positions are never told, and the decoder keeps to the format's nesting limit.
  Reader reader(std::string_view(), ReaderContext{.from_value = true, .depth_limit = 0xFFFFFFFFu});
  reader.events_mode_ = true;
  reader.events_ = events;
  // Reading goes the way of an in-memory value, which each operation then tells apart.
  static const Value marker;
  // Only tested for null, never read: a set value_ steers the shared operations off the text path,
  // and events_mode_ then picks the event functions. Being static, the marker outlives each reader
  // that points to it.
  reader.value_ = &marker;
  return reader;
}

// Leaves at_ where it is, so it may be called again. A fault event carries its message in `bytes`,
// and that message becomes the error.
ReadResult<Token> Reader::events_peek() {
  if (at_ >= events_.size()) return std::unexpected(error("EOF while parsing a value"));
  const Event& e = events_[at_];
  if (e.kind == EventKind::fault) return std::unexpected(error(std::string(e.bytes)));
  return token_of(e);
}

// Reads events_[at_] without a bounds check, so events_peek must have succeeded at this position
// first.
std::string Reader::events_found() const {
  const Event& e = events_[at_];
  switch (e.kind) {
    case EventKind::null: return "unit value";
    case EventKind::boolean: return e.flag ? "boolean `true`" : "boolean `false`";
    case EventKind::unsigned_integer: return fmt::format("integer `{}`", e.u);
    case EventKind::signed_integer: return fmt::format("integer `{}`", e.i);
    case EventKind::floating: {
      Number n;
      n.kind = Number::Kind::floating;
      n.f = e.f;
      return describe_number(n);
    }
    case EventKind::string: return describe_string(e.bytes);
    case EventKind::bytes: return "byte array";
    case EventKind::extension: return "newtype struct";
    case EventKind::array: return "sequence";
    case EventKind::map: return "map";
    case EventKind::fault: break;
  }
  return std::string(e.bytes);
}

// Passes over one whole value without recursion, so nesting costs no stack. `pending` counts the
// values still to pass: a map of two entries takes it from 1 to 0 and then adds 4, two keys and
// two values. Inner containers add theirs in the same way, and the loop ends when nothing is owed.
ReadStatus Reader::events_skip() {
  std::uint64_t pending = 1;
  while (pending > 0) {
    if (at_ >= events_.size()) return std::unexpected(error("EOF while parsing a value"));
    const Event& e = events_[at_];
    if (e.kind == EventKind::fault) return std::unexpected(error(std::string(e.bytes)));
    ++at_;
    --pending;
    if (e.kind == EventKind::array) pending += e.u;
    if (e.kind == EventKind::map) pending += 2 * e.u;
  }
  return {};
}

// The description is taken before the skip, which moves at_ on. Skipping the whole value also
// means that a fault inside it is told in place of the wrong type.
ReadError Reader::events_invalid_type(std::string_view expected) {
  if (auto t = events_peek(); !t) return std::move(t.error());
  std::string found = events_found();
  if (auto skipped = events_skip(); !skipped) return std::move(skipped.error());
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

ReadStatus Reader::events_enter(bool object) {
  auto t = events_peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != (object ? Token::object : Token::array)) {
    return std::unexpected(events_invalid_type(object ? "a map" : "a sequence"));
  }
  // For an array or a map `u` is the number of elements or entries. There is no closing event, so
  // this count alone tells events_next where the container ends.
  events_left_.push_back(events_[at_].u);
  ++at_;
  return {};
}

// Serves lists (`key` null), maps (`index` null) and records (both set). One entry is counted off
// per call, also in a map, so the caller must read or skip exactly one value after each true.
// `first` matters only to text, which has commas.
ReadResult<bool> Reader::events_next(bool& first, std::string_view* key, std::optional<std::size_t>* index) {
  first = false;
  if (events_left_.empty()) return std::unexpected(error("EOF while parsing a value"));
  if (events_left_.back() == 0) {
    events_left_.pop_back();
    return false;
  }
  --events_left_.back();
  if (key == nullptr) return true;
  auto t = events_peek();
  if (!t) return std::unexpected(std::move(t.error()));
  const Event& e = events_[at_];
  if (index != nullptr) {
    // A record's member: named by a text or bytes (compared as they are), or by its position.
    if (e.kind == EventKind::string || e.kind == EventKind::bytes) {
      *key = e.bytes;
    } else if (e.kind == EventKind::unsigned_integer) {
      *key = {};
      // Clamped so that a position too large for size_t becomes the largest one instead of
      // wrapping round to a small number that could name a real field.
      index->emplace(static_cast<std::size_t>(std::min<std::uint64_t>(e.u, std::numeric_limits<std::size_t>::max())));
    } else {
      return std::unexpected(events_invalid_type("field identifier"));
    }
    ++at_;
    return true;
  }
  // Outside records a key has to be a text: bytes and integers are refused here, though the branch
  // above takes them.
  if (e.kind != EventKind::string) return std::unexpected(events_invalid_type("a string key"));
  if (const auto fault = text::first_utf8_fault(e.bytes)) return std::unexpected(error(invalid_utf8(*fault)));
  *key = e.bytes;
  ++at_;
  return true;
}

// The result is a view, not a copy, good only as long as the bytes behind the events. A string
// that is no UTF-8 fails with its fault's position and is not passed; bytes are passed first and
// fail with a general text.
ReadResult<std::string_view> Reader::events_string() {
  auto t = events_peek();
  if (!t) return std::unexpected(std::move(t.error()));
  const Event& e = events_[at_];
  if (e.kind == EventKind::string) {
    if (const auto fault = text::first_utf8_fault(e.bytes)) return std::unexpected(error(invalid_utf8(*fault)));
    ++at_;
    return e.bytes;
  }
  // Bytes stand for a text when they hold one.
  if (e.kind == EventKind::bytes) {
    ++at_;
    if (text::first_utf8_fault(e.bytes)) return std::unexpected(error("invalid value: byte array, expected a string"));
    return e.bytes;
  }
  return std::unexpected(events_invalid_type("a string"));
}

ReadResult<Number> Reader::events_number() {
  auto t = events_peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::number) return std::unexpected(events_invalid_type("f64"));
  const Event& e = events_[at_++];
  Number n;
  if (e.kind == EventKind::floating) {
    n.kind = Number::Kind::floating;
    n.f = e.f;
  } else if (e.kind == EventKind::signed_integer && e.i < 0) {
    n.kind = Number::Kind::negative_integer;
    n.i = e.i;
  } else {
    // A signed form holding a value that is not negative reads as the unsigned kind.
    n.u = e.kind == EventKind::unsigned_integer ? e.u : static_cast<std::uint64_t>(e.i);
  }
  return n;
}

}  // namespace qv::json

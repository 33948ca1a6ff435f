#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/json/writer.h"

namespace qv::json {

class Value;
struct Member;

// The members of a free-form object, kept in ascending byte order of name, each name once.
class Object {
 public:
  Object() = default;

  // The object of `members` given in any order; of two members with one name the later is kept.
  static Object from_members(std::vector<Member> members);

  // Sets `name` to `value`, replacing the value a member of that name already has.
  void set(std::string name, Value value);
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool erase(std::string_view name);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Member* begin() const;
  const Member* end() const;

  friend bool operator==(const Object&, const Object&);
  friend void wipe_strings(Value& value);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// A free-form JSON value (parameters, saved states, protocol payloads). Numbers are one of
// three kinds: unsigned (every non-negative integer), negative integer, or finite float; a
// NaN or infinity put into a value becomes null.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double f);
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number kind as a 64-bit float.
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view name) const;

  friend void wipe_strings(Value& value);

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
};

// A value kept as its exact JSON text (checked when read).
struct RawValue {
  std::string text;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// Reads one value at the reader's position (a repeated name keeps the later value, unless the
// reader refuses repeated names).
ReadStatus read_value(Reader& reader, Value& out);
void write_value(Writer& writer, const Value& value);

// A whole JSON text as a value; only white space may follow it.
ReadResult<Value> parse_value(std::string_view text, ReaderContext context = {});
std::string dump(const Value& value, Layout layout = Layout::compact);

// Overwrites the bytes of every string value inside `value` (not the member names) with zeros
// and empties them, for a value read from text that held a secret. The writes are not dropped
// by the compiler.
void wipe_strings(Value& value);

inline const Member* Object::begin() const { return members_.data(); }
inline const Member* Object::end() const { return members_.data() + members_.size(); }

}  // namespace qv::json

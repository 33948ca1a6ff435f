/*
 * Holds a JSON document as a tree of values and converts it from and to text. Objects keep their
 * members in one vector sorted by name with no duplicates, and lookup, insertion and equality all
 * rely on that order. Parsing runs a Reader through read_value, which calls itself for nested
 * arrays and objects; dumping walks the finished tree with write_value and a Writer. When the
 * reader's context is marked secret, a parse that fails passes the strings it had already stored
 * to wipe_strings before they are dropped.
 */
#include "quarvelline/base/json/value.h"

#include <string.h>

#include <algorithm>
#include <cmath>

namespace qv::json {
namespace {

auto lower_bound_of(const std::vector<Member>& members, std::string_view name) {
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const Member& m, std::string_view n) { return std::string_view(m.name) < n; });
}

}  // namespace

// Sorts once and then compacts in place, which is cheaper than calling set for each member. The
// sort must be stable, since only arrival order tells which duplicate came last. For b:1, a:2, b:3
// the sorted run is a:2, b:1, b:3; b:1 is skipped, b:3 moves to slot 1 and the size becomes 2.
Object Object::from_members(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return std::string_view(a.name) < std::string_view(b.name); });
  // Of a run of equal names keep the last, which came latest.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    // The check avoids moving a member onto itself, which could lose its contents.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  Object o;
  o.members_ = std::move(members);
  return o;
}

// Inserts or replaces while keeping the names sorted and unique. Names that arrive in ascending
// order take the append path and need no search or shifting.
void Object::set(std::string name, Value value) {
  if (members_.empty() || std::string_view(members_.back().name) < std::string_view(name)) {
    members_.push_back(Member{std::move(name), std::move(value)});
    return;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name),
                             [](const Member& m, std::string_view n) { return std::string_view(m.name) < n; });
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, Member{std::move(name), std::move(value)});
}

// The pointer goes into the member vector, so a later set or erase on this object can invalidate
// it.
const Value* Object::find(std::string_view name) const {
  auto it = lower_bound_of(members_, name);
  if (it != members_.end() && it->name == name) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Object&>(*this).find(name));
}

bool Object::erase(std::string_view name) {
  auto it = lower_bound_of(members_, name);
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

// Both sides are sorted by name, so comparing slot by slot gives the same answer whatever order
// the members were added in.
bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (std::size_t i = 0; i < a.members_.size(); ++i) {
    if (a.members_[i].name != b.members_[i].name || !(a.members_[i].value == b.members_[i].value)) return false;
  }
  return true;
}

// JSON has no NaN or infinity, so such a number is not stored and data_ keeps its default.
Value::Value(double f) {
  if (std::isfinite(f)) data_ = f;
}

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
}

// Meant for the three number kinds; check is_number first, because every other kind also ends in
// as_float. Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double Value::as_double() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(as_unsigned());
    case Kind::negative_integer: return static_cast<double>(as_negative());
    default: break;
  }
  return as_float();
}

// Null stands both for a missing name and for a value that is not an object.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  return as_object().find(name);
}

// Values of different kinds are never equal, so an unsigned 1 differs from a floating 1.0.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// Peeks at the next token to choose a case, then consumes exactly one value. Arrays and objects
// are built in locals and moved into out only once complete, so a fault inside them leaves out as
// it was.
ReadStatus read_value(Reader& reader, Value& out) {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  switch (*token) {
    case Token::null: {
      out = Value();
      return reader.null();
    }
    case Token::boolean: {
      auto b = reader.boolean();
      if (!b) return std::unexpected(std::move(b.error()));
      out = Value(*b);
      return {};
    }
    case Token::number: {
      auto n = reader.number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::unsigned_integer: out = Value(n->u); break;
        case Number::Kind::negative_integer: out = Value(n->i); break;
        case Number::Kind::floating: out = Value(n->f); break;
      }
      return {};
    }
    case Token::string: {
      auto s = reader.string();
      if (!s) return std::unexpected(std::move(s.error()));
      if (!reader.context().secret) {
        out = Value(std::string(*s));
        return {};
      }
      // Past the inline buffer of a short text: a move hands this buffer on, bytes and all,
      // and copies none of them.
      std::string text;
      // An inline buffer lies within the string object, so a capacity of at least
      // sizeof(std::string) cannot fit there and forces a separate allocation.
      text.reserve(std::max<std::size_t>(s->size(), sizeof(std::string)));
      text.assign(*s);
      out = Value(std::move(text));
      return {};
    }
    case Token::array: {
      if (auto s = reader.begin_array(); !s) return s;
      Array items;
      // What was built of a secret text is wiped when a fault drops it.
      const auto fail = [&](ReadError fault) -> ReadStatus {
        if (reader.context().secret) {
          for (Value& built : items) wipe_strings(built);
        }
        return std::unexpected(std::move(fault));
      };
      bool first = true;
      while (true) {
        auto more = reader.next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        Value item;
        if (auto s = read_value(reader, item); !s) return fail(std::move(s.error()));
        items.push_back(std::move(item));
      }
      out = Value(std::move(items));
      return {};
    }
    case Token::bytes: return std::unexpected(reader.invalid_type("any valid JSON value"));
    case Token::object: {
      if (auto s = reader.begin_object(); !s) return s;
      std::vector<Member> members;
      // Covers the members read so far at this level; a nested array or object has already wiped
      // its own parts before its fault arrives here.
      const auto fail = [&](ReadError fault) -> ReadStatus {
        if (reader.context().secret) {
          for (Member& built : members) wipe_strings(built.value);
        }
        return std::unexpected(std::move(fault));
      };
      bool first = true;
      std::string_view key;
      while (true) {
        auto more = reader.next_key(first, key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        Member& m = members.emplace_back();
        // The key is only a view, so it is copied before reading the value moves the reader on.
        // The reference m stays good during that read, because nested calls fill their own
        // vectors.
        m.name.assign(key);
        if (auto s = read_value(reader, m.value); !s) return fail(std::move(s.error()));
      }
      // Members were collected in text order with duplicates kept; sorting and dropping them
      // happens here, so the last of a repeated name wins.
      out = Value(Object::from_members(std::move(members)));
      return {};
    }
  }
  return {};
}

void write_value(Writer& writer, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: writer.null(); return;
    case Value::Kind::boolean: writer.boolean(value.as_bool()); return;
    case Value::Kind::unsigned_integer: writer.number(value.as_unsigned()); return;
    case Value::Kind::negative_integer: writer.number(value.as_negative()); return;
    case Value::Kind::floating: writer.number(value.as_float()); return;
    case Value::Kind::string: writer.string(value.as_string()); return;
    case Value::Kind::array:
      writer.begin_array();
      for (const Value& item : value.as_array()) write_value(writer, item);
      writer.end_array();
      return;
    case Value::Kind::object:
      writer.begin_object();
      // Members come out in name order, not in the order they were first read or set.
      for (const Member& m : value.as_object()) {
        writer.key(m.name);
        write_value(writer, m.value);
      }
      writer.end_object();
      return;
  }
}

ReadResult<Value> parse_value(std::string_view text, ReaderContext context) {
  Reader reader(text, context);
  Value value;
  if (auto s = read_value(reader, value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.finish(); !s) {
    // By now the whole value is built, so the cleanup within read_value no longer covers it and
    // must be done here.
    if (context.secret) wipe_strings(value);
    return std::unexpected(std::move(s.error()));
  }
  return value;
}

std::string dump(const Value& value, Layout layout) {
  std::string out;
  out.reserve(128);
  Writer writer(out, layout);
  write_value(writer, value);
  return out;
}

// Descends through arrays and object members until it reaches strings, taking each by reference so
// that the stored text itself is wiped and not a copy.
void wipe_strings(Value& value) {
  switch (value.kind()) {
    case Value::Kind::string: {
      wipe_text(std::get<std::string>(value.data_));
      return;
    }
    case Value::Kind::array:
      for (Value& item : std::get<Array>(value.data_)) wipe_strings(item);
      return;
    case Value::Kind::object:
      for (Member& member : std::get<Object>(value.data_).members_) wipe_strings(member.value);
      return;
    default: return;
  }
}

}  // namespace qv::json

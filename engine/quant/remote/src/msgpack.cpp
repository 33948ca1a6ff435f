#include "quarvelline/engine/quant/remote/msgpack.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <array>
#include <utility>

#include "msgpack_incoming.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/text.h"

namespace qv::engine::quant::remote::msgpack {

namespace {

template <class U>
void put_be(std::string& out, U value) {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  char bytes[sizeof(U)];
  std::memcpy(bytes, &value, sizeof(U));
  out.append(bytes, sizeof(U));
}

void put_byte(std::string& out, unsigned byte) { out.push_back(static_cast<char>(byte)); }

}  // namespace

void write_unsigned(std::string& out, std::uint64_t n) {
  if (n <= 0x7F) {
    put_byte(out, static_cast<unsigned>(n));
  } else if (n <= 0xFF) {
    put_byte(out, 0xcc);
    put_byte(out, static_cast<unsigned>(n));
  } else if (n <= 0xFFFF) {
    put_byte(out, 0xcd);
    put_be(out, static_cast<std::uint16_t>(n));
  } else if (n <= 0xFFFFFFFFu) {
    put_byte(out, 0xce);
    put_be(out, static_cast<std::uint32_t>(n));
  } else {
    put_byte(out, 0xcf);
    put_be(out, n);
  }
}

void write_negative(std::string& out, std::int64_t n) {
  if (n >= -32) {
    put_byte(out, static_cast<unsigned>(static_cast<std::uint8_t>(static_cast<std::int8_t>(n))));
  } else if (n >= std::numeric_limits<std::int8_t>::min()) {
    put_byte(out, 0xd0);
    put_byte(out, static_cast<std::uint8_t>(static_cast<std::int8_t>(n)));
  } else if (n >= std::numeric_limits<std::int16_t>::min()) {
    put_byte(out, 0xd1);
    put_be(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(n)));
  } else if (n >= std::numeric_limits<std::int32_t>::min()) {
    put_byte(out, 0xd2);
    put_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
  } else {
    put_byte(out, 0xd3);
    put_be(out, static_cast<std::uint64_t>(n));
  }
}

namespace {

void write_length(std::string& out, std::size_t n, unsigned fix, std::size_t fix_limit, unsigned m8, unsigned m16,
                  unsigned m32) {
  if (n < fix_limit) {
    put_byte(out, fix + static_cast<unsigned>(n));
  } else if (m8 != 0 && n < 256) {
    put_byte(out, m8);
    put_byte(out, static_cast<unsigned>(n));
  } else if (n < 65536) {
    put_byte(out, m16);
    put_be(out, static_cast<std::uint16_t>(n));
  } else {
    put_byte(out, m32);
    put_be(out, static_cast<std::uint32_t>(n));
  }
}

}  // namespace

void write_nil(std::string& out) { put_byte(out, 0xc0); }

void write_bool(std::string& out, bool value) { put_byte(out, value ? 0xc3 : 0xc2); }

void write_float(std::string& out, double value) {
  put_byte(out, 0xcb);
  put_be(out, std::bit_cast<std::uint64_t>(value));
}

void write_text(std::string& out, std::string_view text) {
  write_length(out, text.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
  out.append(text);
}

void write_array_header(std::string& out, std::size_t items) { write_length(out, items, 0x90, 16, 0, 0xdc, 0xdd); }

void write_map_header(std::string& out, std::size_t members) { write_length(out, members, 0x80, 16, 0, 0xde, 0xdf); }

void write_value(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::null: write_nil(out); return;
    case json::Value::Kind::boolean: write_bool(out, value.as_bool()); return;
    case json::Value::Kind::unsigned_integer: write_unsigned(out, value.as_unsigned()); return;
    case json::Value::Kind::negative_integer: write_negative(out, value.as_negative()); return;
    case json::Value::Kind::floating: write_float(out, value.as_float()); return;
    case json::Value::Kind::string: write_text(out, value.as_string()); return;
    case json::Value::Kind::array:
      write_array_header(out, value.as_array().size());
      for (const json::Value& element : value.as_array()) write_value(out, element);
      return;
    case json::Value::Kind::object:
      write_map_header(out, value.as_object().size());
      for (const json::Member& member : value.as_object()) {
        write_text(out, member.name);
        write_value(out, member.value);
      }
      return;
  }
}

namespace {

using Fail = std::unexpected<std::string>;

// What a marker says of the value it starts.
struct Marker {
  enum class Kind : std::uint8_t { nil, boolean, uint, sint, f32, f64, str, bin, array, map, ext, reserved };
  Kind kind = Kind::nil;
  bool flag = false;            // boolean
  bool fix_int = false;         // positive or negative fixint
  std::uint64_t u = 0;          // uint, or a length
  std::int64_t i = 0;           // sint
  unsigned width = 0;           // bytes that follow the marker before the payload (a number or a length)
  unsigned ext_fixed = 0;       // fixext payload size + 1 (type byte)
};

class Parser {
 public:
  explicit Parser(std::string_view bytes) : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  Result<Incoming, std::string> incoming();

 private:
  // A value's marker with its number or length read; `kind` names what follows.
  Result<Marker, std::string> marker() {
    if (p_ == end_) return Fail("IO error while reading marker: failed to fill whole buffer");
    const unsigned b = *p_++;
    Marker m;
    if (b <= 0x7f) {
      m.kind = Marker::Kind::uint;
      m.u = b;
      m.fix_int = true;
      return m;
    }
    if (b >= 0xe0) {
      m.kind = Marker::Kind::sint;
      m.i = static_cast<std::int8_t>(static_cast<std::uint8_t>(b));
      m.fix_int = true;
      return m;
    }
    if (b >= 0x80 && b <= 0x8f) return container(Marker::Kind::map, b - 0x80);
    if (b >= 0x90 && b <= 0x9f) return container(Marker::Kind::array, b - 0x90);
    if (b >= 0xa0 && b <= 0xbf) return container(Marker::Kind::str, b - 0xa0);
    switch (b) {
      case 0xc0: m.kind = Marker::Kind::nil; return m;
      case 0xc1: m.kind = Marker::Kind::reserved; return m;
      case 0xc2: m.kind = Marker::Kind::boolean; return m;
      case 0xc3: m.kind = Marker::Kind::boolean; m.flag = true; return m;
      case 0xc4: return sized(Marker::Kind::bin, 1);
      case 0xc5: return sized(Marker::Kind::bin, 2);
      case 0xc6: return sized(Marker::Kind::bin, 4);
      case 0xc7: return sized(Marker::Kind::ext, 1);
      case 0xc8: return sized(Marker::Kind::ext, 2);
      case 0xc9: return sized(Marker::Kind::ext, 4);
      case 0xca: m.kind = Marker::Kind::f32; return m;
      case 0xcb: m.kind = Marker::Kind::f64; return m;
      case 0xcc: return unsigned_of(1);
      case 0xcd: return unsigned_of(2);
      case 0xce: return unsigned_of(4);
      case 0xcf: return unsigned_of(8);
      case 0xd0: return signed_of(1);
      case 0xd1: return signed_of(2);
      case 0xd2: return signed_of(4);
      case 0xd3: return signed_of(8);
      case 0xd4: m.kind = Marker::Kind::ext; m.ext_fixed = 2; return m;
      case 0xd5: m.kind = Marker::Kind::ext; m.ext_fixed = 3; return m;
      case 0xd6: m.kind = Marker::Kind::ext; m.ext_fixed = 5; return m;
      case 0xd7: m.kind = Marker::Kind::ext; m.ext_fixed = 9; return m;
      case 0xd8: m.kind = Marker::Kind::ext; m.ext_fixed = 17; return m;
      case 0xd9: return sized(Marker::Kind::str, 1);
      case 0xda: return sized(Marker::Kind::str, 2);
      case 0xdb: return sized(Marker::Kind::str, 4);
      case 0xdc: return sized(Marker::Kind::array, 2);
      case 0xdd: return sized(Marker::Kind::array, 4);
      case 0xde: return sized(Marker::Kind::map, 2);
      default: return sized(Marker::Kind::map, 4);  // 0xdf
    }
  }

  static Result<Marker, std::string> container(Marker::Kind kind, unsigned n) {
    Marker m;
    m.kind = kind;
    m.u = n;
    return m;
  }

  Result<std::uint64_t, std::string> big_endian(unsigned width) {
    if (static_cast<std::size_t>(end_ - p_) < width) {
      p_ = end_;
      return Fail("IO error while reading data: failed to fill whole buffer");
    }
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k) v = (v << 8) | *p_++;
    return v;
  }

  Result<Marker, std::string> sized(Marker::Kind kind, unsigned width) {
    auto n = big_endian(width);
    if (!n) return Fail(std::move(n.error()));
    Marker m;
    m.kind = kind;
    m.u = *n;
    return m;
  }
  Result<Marker, std::string> unsigned_of(unsigned width) {
    auto n = sized(Marker::Kind::uint, width);
    return n;
  }
  Result<Marker, std::string> signed_of(unsigned width) {
    auto n = big_endian(width);
    if (!n) return Fail(std::move(n.error()));
    Marker m;
    m.kind = Marker::Kind::sint;
    const unsigned shift = 64 - 8 * width;
    m.i = static_cast<std::int64_t>(*n << shift) >> shift;
    return m;
  }

  Result<std::string_view, std::string> payload(std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) {
      p_ = end_;
      return Fail("IO error while reading data: unexpected end of file");
    }
    std::string_view out(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return out;
  }

  Result<double, std::string> float_of(const Marker& m) {
    if (m.kind == Marker::Kind::f32) {
      auto n = big_endian(4);
      if (!n) return Fail(std::move(n.error()));
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*n)));
    }
    auto n = big_endian(8);
    if (!n) return Fail(std::move(n.error()));
    return std::bit_cast<double>(*n);
  }

  // How a value is named in messages, read over where it has a payload that says more.
  Result<std::string, std::string> found(const Marker& m) {
    switch (m.kind) {
      case Marker::Kind::nil: return std::string("unit value");
      case Marker::Kind::boolean: return std::string(m.flag ? "boolean `true`" : "boolean `false`");
      case Marker::Kind::uint: return fmt::format("integer `{}`", m.u);
      case Marker::Kind::sint: return fmt::format("integer `{}`", m.i);
      case Marker::Kind::f32:
      case Marker::Kind::f64: {
        auto f = float_of(m);
        if (!f) return Fail(std::move(f.error()));
        return fmt::format("floating point `{}`", json::float_found(*f));
      }
      case Marker::Kind::str: {
        auto bytes = payload(m.u);
        if (!bytes) return Fail(std::move(bytes.error()));
        return json::describe_string(*bytes);
      }
      case Marker::Kind::bin: return std::string("byte array");
      case Marker::Kind::array: return std::string("sequence");
      case Marker::Kind::map: return std::string("map");
      case Marker::Kind::ext: return std::string("newtype struct");
      case Marker::Kind::reserved: return std::string("reserved");
    }
    return std::string();
  }

  Status<std::string> enter() {
    if (++depth_ > kDepthLimit) return Fail("depth limit exceeded");
    return {};
  }
  void leave() { --depth_; }

  // A free-form value (id, params, result, error data).
  Status<std::string> value(const Marker& m, json::Value& out) {
    switch (m.kind) {
      case Marker::Kind::nil: out = json::Value(); return {};
      case Marker::Kind::boolean: out = json::Value(m.flag); return {};
      case Marker::Kind::uint: out = json::Value(m.u); return {};
      case Marker::Kind::sint: out = json::Value(m.i); return {};
      case Marker::Kind::f32:
      case Marker::Kind::f64: {
        auto f = float_of(m);
        if (!f) return Fail(std::move(f.error()));
        out = std::isfinite(*f) ? json::Value(*f) : json::Value();
        return {};
      }
      case Marker::Kind::str: {
        auto bytes = payload(m.u);
        if (!bytes) return Fail(std::move(bytes.error()));
        if (auto bad = utf8_fault(*bytes)) return Fail(fmt::format("string found to be invalid utf8: {}", *bad));
        out = json::Value(*bytes);
        return {};
      }
      case Marker::Kind::bin: return Fail("invalid type: byte array, expected any valid JSON value");
      case Marker::Kind::ext: return Fail("invalid type: newtype struct, expected any valid JSON value");
      case Marker::Kind::reserved: return Fail("wrong msgpack marker Reserved");
      case Marker::Kind::array: {
        if (auto s = enter(); !s) return s;
        json::Array items;
        items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m.u, 4096)));
        for (std::uint64_t k = 0; k < m.u; ++k) {
          auto inner = marker();
          if (!inner) return Fail(std::move(inner.error()));
          if (auto s = value(*inner, items.emplace_back()); !s) return s;
        }
        leave();
        out = json::Value(std::move(items));
        return {};
      }
      case Marker::Kind::map: {
        if (auto s = enter(); !s) return s;
        std::vector<json::Member> members;
        members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m.u, 4096)));
        for (std::uint64_t k = 0; k < m.u; ++k) {
          auto key = marker();
          if (!key) return Fail(std::move(key.error()));
          if (key->kind != Marker::Kind::str) {
            auto what = found(*key);
            if (!what) return Fail(std::move(what.error()));
            return Fail(fmt::format("invalid type: {}, expected a string key", *what));
          }
          auto name = payload(key->u);
          if (!name) return Fail(std::move(name.error()));
          if (auto bad = utf8_fault(*name)) return Fail(fmt::format("string found to be invalid utf8: {}", *bad));
          json::Member& member = members.emplace_back();
          member.name.assign(*name);
          auto inner = marker();
          if (!inner) return Fail(std::move(inner.error()));
          if (auto s = value(*inner, member.value); !s) return s;
        }
        leave();
        out = json::Value(json::Object::from_members(std::move(members)));
        return {};
      }
    }
    return {};
  }

  // Reads over one value, nesting counted.
  Status<std::string> skip(const Marker& m) {
    switch (m.kind) {
      case Marker::Kind::nil:
      case Marker::Kind::boolean:
      case Marker::Kind::uint:
      case Marker::Kind::sint: return {};
      case Marker::Kind::reserved: return Fail("wrong msgpack marker Reserved");
      case Marker::Kind::f32:
      case Marker::Kind::f64: {
        auto f = float_of(m);
        if (!f) return Fail(std::move(f.error()));
        return {};
      }
      case Marker::Kind::str:
      case Marker::Kind::bin: {
        auto bytes = payload(m.u);
        if (!bytes) return Fail(std::move(bytes.error()));
        return {};
      }
      case Marker::Kind::ext: {
        const std::uint64_t n = m.ext_fixed != 0 ? m.ext_fixed : m.u + 1;
        auto bytes = payload(n);
        if (!bytes) return Fail(std::move(bytes.error()));
        return {};
      }
      case Marker::Kind::array:
      case Marker::Kind::map: {
        if (auto s = enter(); !s) return s;
        const std::uint64_t n = m.kind == Marker::Kind::map ? m.u * 2 : m.u;
        for (std::uint64_t k = 0; k < n; ++k) {
          auto inner = marker();
          if (!inner) return Fail(std::move(inner.error()));
          if (auto s = skip(*inner); !s) return s;
        }
        leave();
        return {};
      }
    }
    return {};
  }

  // A text member (method, error message): str or bin holding UTF-8.
  Status<std::string> text(const Marker& m, std::string& out) {
    if (m.kind == Marker::Kind::str || m.kind == Marker::Kind::bin) {
      auto bytes = payload(m.u);
      if (!bytes) return Fail(std::move(bytes.error()));
      if (auto bad = utf8_fault(*bytes)) {
        if (m.kind == Marker::Kind::bin) return Fail("invalid value: byte array, expected a string");
        return Fail(fmt::format("string found to be invalid utf8: {}", *bad));
      }
      out.assign(*bytes);
      return {};
    }
    auto what = found(m);
    if (!what) return Fail(std::move(what.error()));
    return Fail(fmt::format("invalid type: {}, expected a string", *what));
  }

  // A member key: its position in the record, or -1 to skip the member.
  Result<int, std::string> key(const Marker& m, std::span<const std::string_view> names) {
    if (m.kind == Marker::Kind::str || m.kind == Marker::Kind::bin) {
      auto bytes = payload(m.u);
      if (!bytes) return Fail(std::move(bytes.error()));
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == *bytes) return static_cast<int>(k);
      }
      return -1;
    }
    if (m.kind == Marker::Kind::uint) return m.u < names.size() ? static_cast<int>(m.u) : -1;
    std::string what;
    if (m.kind == Marker::Kind::sint && m.i >= 0) {
      what = fmt::format("integer `{}`", m.i);
    } else {
      auto described = found(m);
      if (!described) return Fail(std::move(described.error()));
      what = std::move(*described);
    }
    return Fail(fmt::format("invalid type: {}, expected field identifier", what));
  }

  Status<std::string> rpc_error(const Marker& m, RpcError& out);
  Status<std::string> incoming_member(int index, const Marker& m, Incoming& out);

  static std::optional<std::string> utf8_fault(std::string_view bytes);

  const unsigned char* p_;
  const unsigned char* end_;
  unsigned depth_ = 0;
};

std::optional<std::string> Parser::utf8_fault(std::string_view bytes) {
  const auto fault = text::first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->size, fault->at);
}

constexpr std::string_view kIncomingNames[] = {"id", "method", "params", "result", "error"};
constexpr std::string_view kErrorNames[] = {"code", "message", "data"};

Status<std::string> Parser::incoming_member(int index, const Marker& m, Incoming& out) {
  switch (index) {
    case 1: {
      if (m.kind == Marker::Kind::nil) {
        out.method.reset();
        return {};
      }
      return text(m, out.method.emplace());
    }
    case 4: {
      if (m.kind == Marker::Kind::nil) {
        out.error.reset();
        return {};
      }
      return rpc_error(m, out.error.emplace());
    }
    default: {
      json::Value v;
      if (auto s = value(m, v); !s) return s;
      std::optional<json::Value>& slot = index == 0 ? out.id : index == 2 ? out.params : out.result;
      if (v.is_null()) {
        slot.reset();
      } else {
        slot = std::move(v);
      }
      return {};
    }
  }
}

Status<std::string> Parser::rpc_error(const Marker& m, RpcError& out) {
  std::array<bool, 3> seen{};
  const auto member = [&](int index, const Marker& inner) -> Status<std::string> {
    if (index == 0) {
      if (inner.kind == Marker::Kind::uint) {
        if (inner.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Fail(fmt::format("invalid value: integer `{}`, expected i64", inner.u));
        }
        out.code = static_cast<std::int64_t>(inner.u);
        return {};
      }
      if (inner.kind == Marker::Kind::sint) {
        out.code = inner.i;
        return {};
      }
      auto what = found(inner);
      if (!what) return Fail(std::move(what.error()));
      return Fail(fmt::format("invalid type: {}, expected i64", *what));
    }
    if (index == 1) return text(inner, out.message);
    json::Value v;
    if (auto s = value(inner, v); !s) return s;
    if (v.is_null()) {
      out.data.reset();
    } else {
      out.data = std::move(v);
    }
    return {};
  };
  if (m.kind == Marker::Kind::map) {
    if (auto s = enter(); !s) return s;
    for (std::uint64_t k = 0; k < m.u; ++k) {
      auto key_marker = marker();
      if (!key_marker) return Fail(std::move(key_marker.error()));
      auto index = key(*key_marker, kErrorNames);
      if (!index) return Fail(std::move(index.error()));
      auto inner = marker();
      if (!inner) return Fail(std::move(inner.error()));
      if (*index < 0) {
        if (auto s = skip(*inner); !s) return s;
        continue;
      }
      const auto at = static_cast<std::size_t>(*index);
      if (seen[at]) return Fail(fmt::format("duplicate field `{}`", kErrorNames[at]));
      seen[at] = true;
      if (auto s = member(*index, *inner); !s) return s;
    }
    leave();
    if (!seen[0]) return Fail("missing field `code`");
    if (!seen[1]) return Fail("missing field `message`");
    return {};
  }
  if (m.kind == Marker::Kind::array) {
    if (auto s = enter(); !s) return s;
    if (m.u > 3) return Fail("array had incorrect length, expected 3");
    if (m.u < 2) return Fail(fmt::format("invalid length {}, expected struct RpcError with 3 elements", m.u));
    for (std::uint64_t k = 0; k < m.u; ++k) {
      auto inner = marker();
      if (!inner) return Fail(std::move(inner.error()));
      if (auto s = member(static_cast<int>(k), *inner); !s) return s;
    }
    leave();
    return {};
  }
  auto what = found(m);
  if (!what) return Fail(std::move(what.error()));
  return Fail(fmt::format("invalid type: {}, expected struct RpcError", *what));
}

Result<Incoming, std::string> Parser::incoming() {
  auto m = marker();
  if (!m) return Fail(std::move(m.error()));
  Incoming out;
  if (m->kind == Marker::Kind::map) {
    if (auto s = enter(); !s) return Fail(std::move(s.error()));
    std::array<bool, 5> seen{};
    for (std::uint64_t k = 0; k < m->u; ++k) {
      auto key_marker = marker();
      if (!key_marker) return Fail(std::move(key_marker.error()));
      auto index = key(*key_marker, kIncomingNames);
      if (!index) return Fail(std::move(index.error()));
      auto inner = marker();
      if (!inner) return Fail(std::move(inner.error()));
      if (*index < 0) {
        if (auto s = skip(*inner); !s) return Fail(std::move(s.error()));
        continue;
      }
      const auto at = static_cast<std::size_t>(*index);
      if (seen[at]) return Fail(fmt::format("duplicate field `{}`", kIncomingNames[at]));
      seen[at] = true;
      if (auto s = incoming_member(*index, *inner, out); !s) return Fail(std::move(s.error()));
    }
    return out;
  }
  if (m->kind == Marker::Kind::array) {
    if (auto s = enter(); !s) return Fail(std::move(s.error()));
    if (m->u > 5) return Fail("array had incorrect length, expected 5");
    for (std::uint64_t k = 0; k < m->u; ++k) {
      auto inner = marker();
      if (!inner) return Fail(std::move(inner.error()));
      if (auto s = incoming_member(static_cast<int>(k), *inner, out); !s) return Fail(std::move(s.error()));
    }
    return out;
  }
  if (m->kind == Marker::Kind::bin) {
    auto bytes = payload(m->u);
    if (!bytes) return Fail(std::move(bytes.error()));
    if (!bytes->empty()) {
      return Fail(fmt::format("invalid type: integer `{}`, expected option", static_cast<unsigned char>((*bytes)[0])));
    }
    return out;
  }
  if (m->kind == Marker::Kind::reserved) return Fail("wrong msgpack marker Reserved");
  auto what = found(*m);
  if (!what) return Fail(std::move(what.error()));
  return Fail(fmt::format("invalid type: {}, expected struct Incoming", *what));
}

}  // namespace

Result<Incoming, std::string> read_incoming(std::string_view bytes) { return Parser(bytes).incoming(); }

}  // namespace qv::engine::quant::remote::msgpack

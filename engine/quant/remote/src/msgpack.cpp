#include "quarvelline/engine/quant/remote/msgpack.h"

#include <msgpack.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "msgpack_events.h"

namespace qv::engine::quant::remote::msgpack {

namespace {

// msgpack-cxx's packer writes into the caller's string.
struct Appender {
  std::string* out;
  void write(const char* bytes, std::size_t n) { out->append(bytes, n); }
};

class Packer {
 public:
  explicit Packer(std::string& out) : sink_{&out}, packer_(sink_) {}
  ::msgpack::packer<Appender>* operator->() { return &packer_; }

 private:
  Appender sink_;
  ::msgpack::packer<Appender> packer_;
};

}  // namespace

// msgpack-cxx writes every integer in its smallest form, texts as str (fixstr, str 8, 16, 32),
// arrays and maps with the smallest header.
void write_unsigned(std::string& out, std::uint64_t n) { Packer(out)->pack_uint64(n); }

void write_negative(std::string& out, std::int64_t n) { Packer(out)->pack_int64(n); }

void write_nil(std::string& out) { Packer(out)->pack_nil(); }

void write_bool(std::string& out, bool value) {
  if (value) {
    Packer(out)->pack_true();
  } else {
    Packer(out)->pack_false();
  }
}

// Not through msgpack-cxx, whose pack_double writes a whole number (and -0.0) as an integer: the
// protocol keeps every float a float 64.
void write_float(std::string& out, double value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  char bytes[9];
  bytes[0] = static_cast<char>(0xcb);
  std::memcpy(bytes + 1, &bits, sizeof bits);
  out.append(bytes, sizeof bytes);
}

void write_text(std::string& out, std::string_view text) {
  Packer packer(out);
  packer->pack_str(static_cast<std::uint32_t>(text.size()));
  packer->pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

void write_array_header(std::string& out, std::size_t items) {
  Packer(out)->pack_array(static_cast<std::uint32_t>(items));
}

void write_map_header(std::string& out, std::size_t members) {
  Packer(out)->pack_map(static_cast<std::uint32_t>(members));
}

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

using Kind = json::Event::Kind;

// The bytes a value's marker takes with the number or length that follows it, not counting a
// text's, bytes' or extension's payload.
std::size_t header_size(unsigned char marker) {
  switch (marker) {
    case 0xc4: case 0xcc: case 0xd0: case 0xd9: return 2;
    case 0xc7: return 2;  // ext 8: its length; the type byte is payload
    case 0xc5: case 0xcd: case 0xd1: case 0xda: case 0xdc: case 0xde: return 3;
    case 0xc8: return 3;
    case 0xc6: case 0xca: case 0xce: case 0xd2: case 0xdb: case 0xdd: case 0xdf: return 5;
    case 0xc9: return 5;
    case 0xcb: case 0xcf: case 0xd3: return 9;
    default: return 1;  // fixint, fixmap, fixarray, fixstr, nil, booleans, fixext
  }
}

// msgpack-cxx's parser drives this visitor over one value and it keeps what it is told as the
// record reader's events. It counts the nesting (values only skipped too) and follows where the
// next value starts, so that a body that ends early is told where: before a value's marker, in
// its number or length, or in its payload.
class EventsVisitor : public ::msgpack::null_visitor {
 public:
  EventsVisitor(std::string_view bytes, std::vector<json::Event>& out) : bytes_(bytes), out_(&out) {}

  bool visit_nil() { return scalar(event(Kind::null)); }
  bool visit_boolean(bool v) {
    json::Event e = event(Kind::boolean);
    e.flag = v;
    return scalar(e);
  }
  bool visit_positive_integer(std::uint64_t v) {
    json::Event e = event(Kind::unsigned_integer);
    e.u = v;
    return scalar(e);
  }
  // Every signed form, also one holding a value that is not negative.
  bool visit_negative_integer(std::int64_t v) {
    json::Event e = event(Kind::signed_integer);
    e.i = v;
    return scalar(e);
  }
  bool visit_float32(float v) { return visit_float64(static_cast<double>(v)); }
  bool visit_float64(double v) {
    json::Event e = event(Kind::floating);
    e.f = v;
    return scalar(e);
  }
  bool visit_str(const char* v, std::uint32_t size) { return payload(Kind::string, v, size); }
  bool visit_bin(const char* v, std::uint32_t size) { return payload(Kind::bytes, v, size); }
  bool visit_ext(const char* v, std::uint32_t size) { return payload(Kind::extension, v, size); }
  bool start_array(std::uint32_t n) { return container(Kind::array, n); }
  bool end_array() { return leave(); }
  bool start_map(std::uint32_t n) { return container(Kind::map, n); }
  bool end_map() { return leave(); }
  void parse_error(std::size_t, std::size_t) { fault("wrong msgpack marker Reserved"); }
  void insufficient_bytes(std::size_t, std::size_t) {
    if (at_ >= bytes_.size()) {
      fault("IO error while reading marker: failed to fill whole buffer");
    } else if (header_size(marker()) > bytes_.size() - at_) {
      fault("IO error while reading data: failed to fill whole buffer");
    } else {
      fault("IO error while reading data: unexpected end of file");
    }
  }
  void fault(std::string_view text) {
    if (faulted_) return;
    json::Event e = event(Kind::fault);
    e.bytes = text;
    out_->push_back(e);
    faulted_ = true;
  }

 private:
  static json::Event event(Kind kind) {
    json::Event e;
    e.kind = kind;
    return e;
  }
  // The marker of the value being visited; the parser visits only values it has read whole.
  unsigned char marker() const { return static_cast<unsigned char>(bytes_[at_]); }
  bool scalar(json::Event e) {
    at_ += header_size(marker());
    out_->push_back(e);
    return true;
  }
  // The payload's place comes from the marker, not from `v`: for an empty text or byte string
  // msgpack-cxx hands no pointer (a fixstr) or one to the length (a str 8 or bin 8).
  bool payload(Kind kind, const char* v, std::uint32_t size) {
    at_ += header_size(marker()) + size;
    std::string_view data(v, size);
    // An extension's payload starts with its type.
    if (kind == Kind::extension && !data.empty()) data.remove_prefix(1);
    json::Event e = event(kind);
    e.bytes = data;
    out_->push_back(e);
    return true;
  }
  bool container(Kind kind, std::uint32_t n) {
    if (++depth_ > kDepthLimit) {
      fault("depth limit exceeded");
      return false;
    }
    at_ += header_size(marker());
    json::Event e = event(kind);
    e.u = n;
    out_->push_back(e);
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::string_view bytes_;
  std::vector<json::Event>* out_;
  std::size_t at_ = 0;  // where the next value's marker stands
  unsigned depth_ = 0;
  bool faulted_ = false;
};

}  // namespace

std::vector<json::Event> read_events(std::string_view bytes) {
  std::vector<json::Event> events;
  EventsVisitor visitor(bytes, events);
  std::size_t offset = 0;
  try {
    (void)::msgpack::parse(bytes.data(), bytes.size(), offset, visitor);
  } catch (const ::msgpack::ext_size_overflow&) {
    // An extension of 4 GiB: no body holds it.
    visitor.fault("IO error while reading data: unexpected end of file");
  } catch (const std::exception&) {
    visitor.fault("IO error while reading data: the body could not be read");
  }
  return events;
}

}  // namespace qv::engine::quant::remote::msgpack

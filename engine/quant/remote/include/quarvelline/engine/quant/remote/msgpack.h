#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::quant::remote::msgpack {

// Appends `value` in MessagePack form: integers in their smallest form, every float as a
// float 64, texts as str (never bin), objects as maps in member order.
void write_value(std::string& out, const json::Value& value);

// The pieces write_value is made of, for writers that stream a message without building its value.
void write_nil(std::string& out);
void write_bool(std::string& out, bool value);
void write_unsigned(std::string& out, std::uint64_t n);
void write_negative(std::string& out, std::int64_t n);
void write_float(std::string& out, double value);  // always a float 64
void write_text(std::string& out, std::string_view text);
void write_array_header(std::string& out, std::size_t items);
void write_map_header(std::string& out, std::size_t members);

// Nesting levels a MessagePack message may open, the message itself counting as the first.
inline constexpr unsigned kDepthLimit = 1023;

}  // namespace qv::engine::quant::remote::msgpack

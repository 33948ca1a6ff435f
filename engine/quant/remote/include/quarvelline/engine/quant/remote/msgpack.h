#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::quant::remote::msgpack {

// Appends `value` in MessagePack form: integers in their smallest form, every float as a
// float 64, texts as str (never bin), objects as maps in member order.
void write_value(std::string& out, const json::Value& value);

// Nesting levels a MessagePack message may open, the message itself counting as the first.
inline constexpr unsigned kDepthLimit = 1023;

}  // namespace qv::engine::quant::remote::msgpack

// The MessagePack reader of incoming messages: msgpack-cxx reads the bytes, protocol.cpp reads the
// message out of the events through the records' descriptions.
#pragma once

#include <string_view>
#include <vector>

#include "quarvelline/base/json/reader.h"

namespace qv::engine::quant::remote::msgpack {

// The events of the value at the start of `bytes` (bytes after it are ignored); a fault of the
// format (a body that ends early, the reserved marker, nesting past kDepthLimit) ends them. The
// events point into `bytes`.
std::vector<json::Event> read_events(std::string_view bytes);

}  // namespace qv::engine::quant::remote::msgpack

// The MessagePack reader of incoming messages; protocol.cpp dispatches to it.
#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/remote/protocol.h"

namespace qv::engine::quant::remote::msgpack {

// One message from the start of `bytes`; bytes after the first complete value are ignored.
Result<Incoming, std::string> read_incoming(std::string_view bytes);

}  // namespace qv::engine::quant::remote::msgpack

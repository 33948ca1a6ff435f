// WebSocket stream operations over plain TCP (client and server side).

#include "websocket_stream_ops.h"

namespace qv::net::detail {

QV_NET_WEBSOCKET_STREAM_OPS(PlainWs)

}  // namespace qv::net::detail

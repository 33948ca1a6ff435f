// WebSocket stream operations over TLS (client side).

#include "websocket_stream_ops.h"

namespace qv::net::detail {

QV_NET_WEBSOCKET_STREAM_OPS(SecureWs)

}  // namespace qv::net::detail

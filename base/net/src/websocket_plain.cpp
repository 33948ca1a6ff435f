// WebSocket stream operations over plain TCP (client and server side).
// Asio's scheduler trips GCC's inlining-time null check; the warning is not ours to fix.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "websocket_stream_ops.h"

namespace qv::net::detail {

QV_NET_WEBSOCKET_STREAM_OPS(PlainWs)

}  // namespace qv::net::detail

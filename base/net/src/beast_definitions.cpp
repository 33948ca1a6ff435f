// Beast's and Asio's TLS function definitions, compiled once for the whole program (as Asio's
// own are in qv_async): units that read Beast or Asio's TLS streams see only their
// declarations (BOOST_BEAST_SEPARATE_COMPILATION, set by qv_net for all that link it).
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

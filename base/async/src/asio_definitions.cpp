// Asio's own function definitions, compiled once for the whole program: every unit that
// reads Asio sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION, set by qv_async
// for all that link it), so the scheduler, the reactor and the error categories are compiled
// here and not again in each of the engine's many Asio units.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <boost/asio/impl/src.hpp>

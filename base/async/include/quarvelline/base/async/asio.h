// base/async/include/quarvelline/base/async/asio.h
#pragma once

// The Asio pieces the async layer is built on: awaitables and type-erased
// completion handlers and executors. Asio's type-erased executors trip a false
// null-dereference warning when inlined, so they are included with it off.
//
// Never put co_await in a branch of a conditional expression (`c ? co_await a : co_await b`):
// g++ 12 destroys the awaited temporaries twice (a double free at -O0 and -O2). Write an
// if/else; scripts/check-co-await-ternary (run by scripts/test and ctest) refuses the pattern.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop

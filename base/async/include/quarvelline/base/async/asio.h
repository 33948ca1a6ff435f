#pragma once

// The Asio pieces the async layer is built on: awaitables, type-erased completion handlers and
// executors, the io_context and strands. Inlined into our code, Asio's scheduler and its
// comparison of type-erased strands trip a false null-dereference warning in g++ 12; g++ honours
// the pragma at any frame of the inline chain, so these headers are read here, first and with
// the warning off, and no other file needs to silence it. Include this header before any other
// Asio or Beast header. With Asio's functions compiled once (BOOST_ASIO_SEPARATE_COMPILATION)
// the coroutine frames' delete, inlined into our coroutines, trips g++ 12's false
// -Wmismatched-new-delete on Asio's aligned_delete the same way, and is silenced here too.
//
// Never put co_await in a branch of a conditional expression (`c ? co_await a : co_await b`):
// g++ 12 destroys the awaited temporaries twice (a double free at -O0 and -O2). Write an
// if/else; scripts/check-co-await-ternary (run by scripts/test and ctest) refuses the pattern.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop

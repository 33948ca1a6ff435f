// base/async/include/quarvelline/base/async/asio.h
#pragma once

// The Asio pieces the async layer is built on: awaitables and type-erased
// completion handlers and executors. Asio's type-erased executors trip a false
// null-dereference warning when inlined, so they are included with it off.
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

// The reference unit of measure.py: what one ordinary coroutine unit of the engine costs to
// compile, without any header of ours, so that it stays the same while the tree changes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

boost::asio::awaitable<int> tick(std::vector<std::string>& seen) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  seen.push_back("tick");
  co_return static_cast<int>(seen.size());
}

}  // namespace

int reference_main() {
  boost::asio::io_context io;
  std::vector<std::string> seen;
  std::map<std::string, int> counts;
  boost::asio::co_spawn(io, tick(seen), [&](std::exception_ptr, int n) { counts["ticks"] = n; });
  io.run();
  return counts["ticks"];
}

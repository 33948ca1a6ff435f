// Requests whose body the service names secret: the server reads them into buffers that leave
// no copy behind and wipes its read buffer once the body is read, whatever follows on the
// connection. Measured against a plain body on the same server, whose bytes stay where they
// were: the read buffer as the server's own hook shows it, and every block the process frees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/wipe.h"
#include "quarvelline/testing/freed_blocks/freed_blocks.h"
#include "quarvelline/testing/raw_client.h"
#include "read_buffer.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using qv::testing::RawClient;
using qv::testing::freed_blocks::FreedBlockWatch;

constexpr std::string_view kKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";

// /secret takes a secret body: it answers whether the body was the key, then wipes it as a
// secret's handler must. /plain answers the body's length and drops it as it is.
class Service final : public HttpService {
 public:
  bool secret_body(const ServerRequestHead& head) const override { return head.path() == "/secret"; }
  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    if (request.head.path() == "/secret") {
      // Compared in place: a copy of the key made here would be freed with the key in it.
      const std::string_view body = request.body;
      const bool whole = body.size() == 2 * kKey.size() && body.substr(0, kKey.size()) == kKey &&
                         body.substr(kKey.size()) == kKey;
      wipe_text(request.body);
      co_return ServerResponse::text(200, whole ? "stored" : "damaged");
    }
    co_return ServerResponse::text(200, std::to_string(request.body.size()));
  }
};

// A server whose read-buffer hook notes, for each request, whether the buffer still held the key.
struct Served {
  asio::io_context io;
  std::optional<HttpServer> server;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<bool> buffer_held_key;

  Served() {
    HttpServerSettings settings;
    settings.inspect_read_buffer = [this](std::string_view buffer) {
      const bool held = buffer.find(kKey) != std::string_view::npos;
      std::lock_guard lock(mutex);
      buffer_held_key.push_back(held);
    };
    auto bound = HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}},
                                  std::make_shared<Service>(), settings);
    EXPECT_TRUE(bound) << bound.error().message();
    if (!bound) return;
    server = *bound;
    asio::co_spawn(io, server->run(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Served() {
    if (server) server->stop_now();
    for (auto& t : threads) t.join();
  }
  std::uint16_t port() const { return server->local_endpoints().front().port(); }
  std::vector<bool> noted() {
    std::lock_guard lock(mutex);
    return buffer_held_key;
  }
};

std::string request(std::string_view path, bool chunked, std::string_view connection) {
  const std::string body = std::string(kKey) + std::string(kKey);
  std::string text = "PUT " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                     std::string(connection) + "\r\n";
  if (!chunked) return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Chunks of 5 bytes: the body grows through several buffers on its way in.
  text += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 5) {
    const auto piece = body.substr(at, 5);
    text += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";  // at most 5: one hex digit
  }
  return text + "0\r\n\r\n";
}

TEST(SecretBodyTest, NoBufferHoldsASecretBodyOnceItIsRead) {
  struct Case {
    std::string name;
    std::string path;
    bool chunked;
    bool pipelined;     // a plain request without a body follows in the same bytes
    bool secret;
  };
  const Case cases[] = {
      {"plain, the measure", "/plain", false, false, false},
      {"secret with a length", "/secret", false, false, true},
      {"secret in chunks", "/secret", true, false, true},
      {"secret with the next request behind it", "/secret", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.server);
    std::string text = request(c.path, c.chunked, c.pipelined ? "keep-alive" : "close");
    if (c.pipelined) text += "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t freed_with_key = 0;
    std::size_t looked_at = 0;
    {
      RawClient client(served.port());
      ASSERT_TRUE(client.connected());
      FreedBlockWatch watch({kKey});
      ASSERT_TRUE(client.send(text));
      const auto first = client.read_answer();
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.body, c.secret ? "stored" : std::to_string(2 * kKey.size()));
      if (c.pipelined) {
        const auto second = client.read_answer();
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, "0");
      }
      freed_with_key = watch.hits();
      looked_at = watch.looked_at();
    }
    EXPECT_GT(looked_at, 0u);
    const auto noted = served.noted();
    ASSERT_EQ(noted.size(), c.pipelined ? 2u : 1u);
    for (bool held : noted) EXPECT_EQ(held, !c.secret);
    if (c.secret) {
      EXPECT_EQ(freed_with_key, 0u);
    } else {
      EXPECT_GT(freed_with_key, 0u);  // the plain body was dropped as it was
    }
    // The test's own copy, wiped before it is freed.
    wipe_text(text);
  }
}

TEST(SecretBodyTest, WipingTheReadBufferKeepsTheBytesNotReadYet) {
  struct Case {
    std::string name;
    std::size_t spent;  // of the bytes below, read already
  };
  const std::string bytes = std::string(kKey) + "GET /next HTTP/1.1\r\n";
  const Case cases[] = {{"all read", bytes.size()}, {"the next request unread", kKey.size()}, {"nothing read", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ReadBuffer buffer;
    auto room = buffer.prepare(bytes.size() + 100);
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
    buffer.consume(c.spent);
    detail::wipe_spent(buffer);
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    EXPECT_EQ(pending, std::string_view(bytes).substr(c.spent));
    const std::string_view block = detail::whole_block(buffer);
    EXPECT_EQ(block.substr(0, pending.size()), pending);
    EXPECT_EQ(block.substr(pending.size()), std::string(block.size() - pending.size(), '\0'));
  }
}

}  // namespace
}  // namespace qv::net

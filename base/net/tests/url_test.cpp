#include <gtest/gtest.h>

#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/url.h"

namespace qv::net {
namespace {

TEST(UrlTest, ParsesTheFourSchemesAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host;
    std::uint16_t port;
    std::string_view target;
    bool loopback;
  };
  const Case cases[] = {
      {"https://api.example.com/api/v3/klines?symbol=BTCUSDT", true, "api.example.com", 443, "/api/v3/klines?symbol=BTCUSDT", false},
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "/", true},
      {"ws://[::1]:9000/v1/events", true, "::1", 9000, "/v1/events", true},
      {"WSS://LOCALHOST/x#frag", true, "LOCALHOST", 443, "/x", true},
      {"http://127.1.2.3/", true, "127.1.2.3", 80, "/", true},
      {"http://128.0.0.1/", true, "128.0.0.1", 80, "/", false},
      {"ftp://example.com/", false, "", 0, "", false},
      {"example.com/path", false, "", 0, "", false},
      {"http://user:secret@example.com/", false, "", 0, "", false},
      {"http://example.com:0/", false, "", 0, "", false},
      {"http://example.com:70000/", false, "", 0, "", false},
      {"http:///path", false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << (url ? "" : url.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->is_loopback(), c.loopback);
  }
}

TEST(UrlTest, ResolvesRedirectTargets) {
  auto base = Url::parse("http://127.0.0.1:8080/a/b?x=1");
  ASSERT_TRUE(base);
  struct Case { std::string_view reference; std::string_view want; };
  const Case cases[] = {
      {"/c", "http://127.0.0.1:8080/c"},
      {"d?y=2", "http://127.0.0.1:8080/a/d?y=2"},
      {"https://other.example/z", "https://other.example/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto next = base->resolve(c.reference);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->text(), c.want);
  }
}

TEST(HttpHeadersTest, RefusesValuesThatCouldSplitARequest) {
  struct Case { std::string_view name; std::string_view value; bool ok; };
  const Case cases[] = {
      {"Authorization", "Bearer abc.def", true},
      {"X-Empty", "", true},
      {"X-Split", "a\r\nInjected: yes", false},
      {"X-Lf", "a\nb", false},
      {"X-Nul", std::string_view("a\0b", 3), false},
      {"Bad Name", "v", false},
      {"", "v", false},
      {"Bad:Name", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_header(c.name, c.value).has_value(), c.ok);
  }
}

TEST(HttpHeadersTest, SplitsOfferedSubprotocolsAcrossLines) {
  HttpHeaders headers{{"Sec-WebSocket-Protocol", " quarvelline.v1 ,auth.bearer.abc"},
                      {"Host", "x"},
                      {"sec-websocket-protocol", "\tthird\f, ,"}};
  EXPECT_EQ(offered_subprotocols(headers), (std::vector<std::string>{"quarvelline.v1", "auth.bearer.abc", "third"}));
  EXPECT_EQ(headers.get("HOST"), "x");
  headers.set("host", "y");
  EXPECT_EQ(headers.get_all("Host"), (std::vector<std::string_view>{"y"}));
}

TEST(HttpHeadersTest, NamesStandardReasonPhrases) {
  EXPECT_EQ(status_reason(503), "Service Unavailable");
  EXPECT_EQ(status_reason(429), "Too Many Requests");
  EXPECT_EQ(status_reason(299), "");
  EXPECT_EQ(status_reason(42), "");
}

}  // namespace
}  // namespace qv::net

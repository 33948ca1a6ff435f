/*
 * Checks which addresses the server may listen on and which browser origins it may accept. Most
 * cases pair an input with one expected text, compared with the result on success and with the
 * error otherwise, so the wording of refusals is fixed too. The address tests go from single
 * entries to the whole host list. The origin tests cover normalising, refusing, badly encoded
 * hosts, the built-in defaults and extreme input.
 */
#include "quarvelline/engine/core/config/server.h"

#include <gtest/gtest.h>

#include "support/utf8_cases.h"

namespace qv::engine::core::config {
namespace {

TEST(EndpointTest, OnlyLoopbackIpLiteralsPass) {
  struct Case { std::string_view host; std::string_view want; };  // address text, or the error message
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1.2.3", "127.1.2.3"},
      {"::1", "::1"},
      {"  ::1 ", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"localhost",
       "server.hosts entry \"localhost\" is not an IP address (invalid IP address syntax) \u2014 write 127.0.0.1 or "
       "::1, not a hostname"},
      {"[::1]",
       "server.hosts entry \"[::1]\" is not an IP address (invalid IP address syntax) \u2014 write 127.0.0.1 or ::1, "
       "not a hostname"},
      {"127.1", "server.hosts entry \"127.1\" is not an IP address (invalid IP address syntax) \u2014 write 127.0.0.1 "
                "or ::1, not a hostname"},
      {"127.0.0.1:80", "server.hosts entry \"127.0.0.1:80\" is not an IP address (invalid IP address syntax) \u2014 "
                       "write 127.0.0.1 or ::1, not a hostname"},
      {"::1%lo", "server.hosts entry \"::1%lo\" is not an IP address (invalid IP address syntax) \u2014 write "
                 "127.0.0.1 or ::1, not a hostname"},
      {"a\"b\n", "server.hosts entry \"a\\\"b\\n\" is not an IP address (invalid IP address syntax) \u2014 write "
                 "127.0.0.1 or ::1, not a hostname"},
      {"0.0.0.0",
       "server.hosts entry 0.0.0.0 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
      {"::ffff:127.0.0.1",
       "server.hosts entry ::ffff:127.0.0.1 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
      {"::", "server.hosts entry :: is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
      // Only a mapped IPv4 address is written dotted; every other address in hexadecimal pieces,
      // the first longest run of zeros as "::".
      {"::1.2.3.4", "server.hosts entry ::102:304 is not a loopback address; the engine listens on 127.0.0.0/8 and "
                    "::1 only"},
      {"2001:db8:0:0:1:0:0:1", "server.hosts entry 2001:db8::1:0:0:1 is not a loopback address; the engine listens "
                               "on 127.0.0.0/8 and ::1 only"},
      {"::ffff:10.0.0.1",
       "server.hosts entry ::ffff:10.0.0.1 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
      // White space around the literal is Unicode White_Space, as everywhere else.
      {"\u3000::1\u00a0 ", "::1"},
      {" 127.0.0.2\t", "127.0.0.2"},
      {"10.0.0.1",
       "server.hosts entry 10.0.0.1 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto address = Endpoint{std::string(c.host), 0}.socket_address();
    if (address) {
      // An unexpected success fails here as well, because an error message never equals an
      // address.
      EXPECT_EQ(address->address_text(), c.want);
      EXPECT_EQ(address->port, 0);  // port 0 passes the check
    } else {
      EXPECT_EQ(address.error().message(), c.want);
    }
  }
}

TEST(ServerTest, SocketAddressesStopAtTheFirstBadEntry) {
  const Server empty{{}, {}};
  EXPECT_EQ(empty.socket_addresses().error().message(),
            "server.hosts is empty, so the engine would listen on nothing");
  // The second entry is an address but not loopback, and the third is not an address at all. The
  // kind of error therefore tells which of them was reported.
  const Server two_bad{{{"127.0.0.1", 80}, {"0.0.0.0", 1}, {"localhost", 2}}, {}};
  EXPECT_EQ(two_bad.socket_addresses().error().kind(), ServerConfigError::Kind::NotLoopback);
  auto good = Server{{{"127.0.0.1", 8080}, {"::1", 8081}}, {}}.socket_addresses();
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 2u);
  // The addresses come back in the order of the entries, so the IPv4 one is first.
  EXPECT_FALSE((*good)[0].v6);
  EXPECT_TRUE((*good)[1].v6);
  EXPECT_EQ((*good)[1].port, 8081);
}

TEST(AllowedOriginTest, NormalisesPlainOriginsAndRefusesTheRest) {
  struct Case { std::string_view text; std::string_view want; };  // normalised origin, or the reason
  // A port is dropped when it is the scheme's default, 80 for http and 443 for https. IPv4 hosts
  // follow URL rules, looser than those for server.hosts: 0x7f.1 is 127 followed by a last part
  // that fills three bytes, giving 127.0.0.1. A mapped IPv6 host is written in hexadecimal, 127 *
  // 256 = 0x7f00. An empty user name before @ is ignored, but a password alone is refused. The
  // bücher literal is split because the c after \xbc would be read as another hexadecimal digit.
  const Case cases[] = {
      {"http://localhost:3000/", "http://localhost:3000"},
      {"https://localhost:443", "https://localhost"},
      {"http://localhost:80", "http://localhost"},
      {"HTTP://LocalHost", "http://localhost"},
      {"  http://localhost:5173  ", "http://localhost:5173"},
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"http://[0:0::1]:8080", "http://[::1]:8080"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]"},
      {"http://b\xc3\xbc" "cher.example", "http://xn--bcher-kva.example"},
      {"http://@localhost", "http://localhost"},
      {"http:localhost", "http://localhost"},
      {"http://localhost:", "http://localhost"},
      {"quarvelline://LOCALHOST", "quarvelline://localhost"},
      {"quarvelline://localhost/", "quarvelline://localhost"},
      {"http://quarvelline.localhost", "http://quarvelline.localhost"},
      // refused
      {"quarvelline://localhost:1420", "an origin of the quarvelline scheme has no port"},
      {"quarvelline:localhost", "there is no host"},
      {"quarvelline://", "there is no host"},
      {"http://localhost/app", "an origin has no path, query or fragment"},
      {"http://localhost?", "an origin has no path, query or fragment"},
      {"http://localhost/?a=1", "an origin has no path, query or fragment"},
      {"http://localhost#", "an origin has no path, query or fragment"},
      {"http://user@localhost", "an origin carries no credentials"},
      {"http://:secret@localhost", "an origin carries no credentials"},
      {"ftp://localhost", "the scheme must be http, https or quarvelline"},
      {"ws://localhost", "the scheme must be http, https or quarvelline"},
      {"localhost", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//localhost", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@", "empty host"},
      {"http://localhost:99999", "invalid port number"},
      {"http://localhost:80a", "invalid port number"},
      {"http://local host", "invalid domain character"},
      {"http://local%25host", "invalid domain character"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz::1]", "invalid IPv6 address"},
      {"http://256.0.0.1", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://xn--a.example", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto origin = validate_allowed_origin(c.text);
    if (origin) {
      EXPECT_EQ(*origin, c.want);
    } else {
      EXPECT_EQ(origin.error().reason, c.want);
      // The error keeps the entry itself, which the message needs in order to quote it.
      EXPECT_EQ(origin.error().entry, c.text);
    }
  }
}

// A host's percent escapes are decoded by base's one decoder and its bytes checked by the one
// UTF-8 rule: every ill-formed sequence of the shared cases is refused before the IDNA mapping.
TEST(AllowedOriginTest, HostBytesAreCheckedByTheOneUtf8Rule) {
  for (const auto& c : text::utf8_cases()) {
    // Well-formed cases are skipped, since nothing here says whether they make a valid host.
    if (!c.fault) continue;
    SCOPED_TRACE(c.name);
    const std::string escaped = text::percent_escaped(c.bytes);
    // Each faulty sequence is tried escaped and as raw bytes, and both must end in the same
    // refusal.
    for (const std::string& origin : {"http://x" + escaped + ".example", "http://x" + std::string(c.bytes) + ".example"}) {
      auto refused = validate_allowed_origin(origin);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().reason, "invalid international domain name");
    }
  }
  // %C3%BC decodes to the two bytes of ü, so the result equals that of the host written directly.
  EXPECT_EQ(validate_allowed_origin("http://b%C3%BCcher.example"), std::string("http://xn--bcher-kva.example"));
  // A no-break space in front and an ideographic space behind are trimmed like ordinary blanks.
  EXPECT_EQ(validate_allowed_origin("\u00a0http://localhost:5173\u3000"), std::string("http://localhost:5173"));
}

TEST(AllowedOriginTest, MessageQuotesTheEntry) {
  auto origin = validate_allowed_origin("http://localhost/app");
  ASSERT_FALSE(origin.has_value());
  // The reason stands in brackets between the quoted entry and the advice on the right form.
  EXPECT_EQ(origin.error().message(),
            "server.allowed_origins entry \"http://localhost/app\" is not an origin (an origin has no path, query or "
            "fragment); write scheme://host or scheme://host:port, for example http://localhost:5173");
}

TEST(AllowedOriginTest, DefaultsAreThemselvesValidOrigins) {
  for (const auto& origin : DEFAULT_ALLOWED_ORIGINS) {
    SCOPED_TRACE(origin);
    // Comparing with the origin itself demands more than acceptance: a default must already be in
    // normal form, without a trailing slash or a default port.
    EXPECT_EQ(validate_allowed_origin(origin), std::string(origin));
  }
}

TEST(AllowedOriginTest, OversizedAndBinaryInputIsRefusedCleanly) {
  // 1 << 20 is 1,048,576 letters. Either outcome is accepted; what matters is that the call
  // returns.
  const std::string long_host = "http://" + std::string(1 << 20, 'a');
  auto long_origin = validate_allowed_origin(long_host);
  // The right side is evaluated only after a refusal, so the error is not read from a success.
  EXPECT_TRUE(long_origin.has_value() || !long_origin.error().reason.empty());
  const std::string binary("http://\x01\x02\xff\xfe", 11);
  auto refused = validate_allowed_origin(binary);
  ASSERT_FALSE(refused.has_value());
  // Several checks could refuse this host, so the test asks for a reason but not for a particular
  // one.
  EXPECT_FALSE(refused.error().reason.empty());
}

}  // namespace
}  // namespace qv::engine::core::config

// The signing-key source against the stand-in identity provider, with a hand-moved clock.
#include <gtest/gtest.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quarvelline/auth/jwks_key_source.h"
#include "quarvelline/base/base64.h"
#include "quarvelline/base/log.h"
#include "quarvelline/testing/identity/identity.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;
using qv::testing::identity::IdentityServer;
using qv::testing::PeerReply;
using qv::testing::identity::SigningKey;

// The two key pairs are made once for the suite and shared, while googletest builds a new fixture
// object for each test, so the clock, sink, server and source start afresh. A source makes
// progress only while io_ runs, which look_up does.
class KeySourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    k1_ = new SigningKey(*SigningKey::generate("k1"));
    k2_ = new SigningKey(*SigningKey::generate("k2"));
  }
  static void TearDownTestSuite() {
    delete k1_;
    delete k2_;
  }

  // The sink goes in before the source is made, so the first fetch is already captured. The server
  // must be running before its URL can be asked for.
  void SetUp() override {
    sink_ = std::make_shared<log::CapturingSink>();
    // Other modules stay silent and AUTH is opened to debug, because several tests look for the
    // debug lines written on a fetch or a skipped key.
    log::install(sink_, log::Level::off, {{"AUTH", log::Level::debug}});
    server_ = std::move(*IdentityServer::start());
    server_->publish({*k1_});
    source_ = make(server_->jwks_url());
  }

  // The 30s is the least gap between two fetch attempts. The 29 s and 30 s steps in the tests
  // straddle it, so changing it here means changing them too.
  std::shared_ptr<JwksKeySource> make(std::string url, std::chrono::seconds refresh = 900s, net::TlsSettings tls = {}) {
    return *JwksKeySource::create(io_.get_executor(), {std::move(url), refresh, 30s, std::move(tls)}, clock_);
  }

  // Runs `n` look-ups of `kid` at once and returns their outcomes.
  std::vector<KeyLookup> look_up(std::string kid, int n = 1, JwksKeySource* source = nullptr) {
    // Each slot starts as an error, so a look-up that throws or never completes cannot pass for a
    // found key. It reads as unknown_key instead.
    std::vector<KeyLookup> out(static_cast<std::size_t>(n), std::unexpected(KeySourceError::unknown_key()));
    JwksKeySource* s = source ? source : source_.get();
    // Nothing runs inside this loop: the coroutines are only queued on io_, and start together
    // once run() is called. That is what makes the n look-ups overlap.
    for (int i = 0; i < n; ++i)
      boost::asio::co_spawn(io_, s->key(kid), [&out, i](std::exception_ptr e, KeyLookup r) {
        if (!e) out[static_cast<std::size_t>(i)] = std::move(r);
      });
    // run() leaves the context stopped when its work is done. Without the restart a second look_up
    // in the same test would return at once with only placeholders.
    io_.restart();
    // Returns when no work is left, so the handlers' references to `out` are finished with before
    // it is returned.
    io_.run();
    return out;
  }

  static inline SigningKey* k1_ = nullptr;
  static inline SigningKey* k2_ = nullptr;
  // Members are destroyed in reverse order, so the source goes before the server it fetches from
  // and before the io_context whose executor it was given.
  boost::asio::io_context io_;
  ManualClock clock_;
  std::shared_ptr<log::CapturingSink> sink_;
  std::unique_ptr<IdentityServer> server_;
  std::shared_ptr<JwksKeySource> source_;
};

TEST_F(KeySourceTest, ABurstOfFirstLookUpsFetchesOnceAndAFreshSetNotAgain) {
  EXPECT_EQ(server_->fetches(), 0u);  // nothing at construction
  // All eight find an empty cache in the same run, so a count of one shows that they share a
  // single fetch.
  for (auto& r : look_up("k1", 8)) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(server_->fetches(), 1u);
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::debug, "Fetched 1 signing key(s) from " + server_->jwks_url()));
  // With a refresh period of 900 s, a set aged 899 s still counts as fresh.
  clock_.advance(899s);
  EXPECT_TRUE(look_up("k1")[0]);
  EXPECT_EQ(server_->fetches(), 1u);
  // The age is now exactly 900 s, so the limit itself already counts as stale.
  clock_.advance(1s);  // stale: one refresh
  EXPECT_TRUE(look_up("k1", 4)[0]);
  EXPECT_EQ(server_->fetches(), 2u);
}

TEST_F(KeySourceTest, UnknownKeyWithinTheGapFetchesNothingAndRotationIsPickedUp) {
  ASSERT_TRUE(look_up("k1")[0]);
  server_->publish({*k2_});
  // The last attempt was 29 s ago, one short of the gap, so k2 is refused although the provider
  // already publishes it.
  clock_.advance(29s);
  auto r = look_up("k2");
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error(), KeySourceError::unknown_key());
  EXPECT_EQ(server_->fetches(), 1u);
  // At 30 s the gap is over. The cached set is far younger than 900 s, so it is the unknown id,
  // not age, that causes this fetch.
  clock_.advance(1s);
  EXPECT_TRUE(look_up("k2")[0]);
  EXPECT_EQ(server_->fetches(), 2u);
  EXPECT_FALSE(look_up("k1")[0]);  // the new set replaced the old one; within the gap again
  EXPECT_EQ(server_->fetches(), 2u);
}

TEST_F(KeySourceTest, TheProviderGoingDownKeepsTheOldKeys) {
  ASSERT_TRUE(look_up("k1")[0]);
  server_->answer(PeerReply::status_only(503));
  // One second past the refresh period, so the next look-up tries a refresh, gets the 503 and
  // falls back on the cached k1.
  clock_.advance(901s);
  EXPECT_TRUE(look_up("k1")[0]);
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::warn,
                              "Could not refresh the signing keys from " + server_->jwks_url() +
                                  " (HTTP status server error (503 Service Unavailable) for url (" +
                                  server_->jwks_url() + ")); continuing with the cached ones"));
  // A set is cached, so an id missing from it is unknown_key rather than unavailable. The failed
  // refresh has just used up the attempt, hence still two fetches.
  EXPECT_EQ(look_up("k9")[0].error(), KeySourceError::unknown_key());
  EXPECT_EQ(server_->fetches(), 2u);
  server_->answer(PeerReply::dropped());
  // The gap has passed again and the cached set is 931 s old. A dropped connection leaves k1
  // usable just as the 503 did.
  clock_.advance(30s);
  EXPECT_TRUE(look_up("k1")[0]);
}

TEST_F(KeySourceTest, UnreachableFromTheStartIsUnavailableWithTheReason) {
  server_->answer(PeerReply::status_only(404));
  // The three look-ups share one failed fetch, and each must get the same reason.
  auto r = look_up("k1", 3);
  const std::string reason = "HTTP status client error (404 Not Found) for url (" + server_->jwks_url() + ")";
  for (auto& x : r) EXPECT_EQ(x.error(), KeySourceError::unavailable(reason));
  EXPECT_EQ(server_->fetches(), 1u);
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::error,
                              "Could not fetch the signing keys from " + server_->jwks_url() + ": " + reason));
  server_->publish({*k1_});
  // The provider has recovered, but until the gap ends the source repeats the remembered reason
  // without asking again.
  clock_.advance(29s);
  EXPECT_EQ(look_up("k1")[0].error(), KeySourceError::unavailable(reason));
  clock_.advance(1s);
  EXPECT_TRUE(look_up("k1")[0]);
}

TEST_F(KeySourceTest, OddAnswersAreFailuresOrDecodedAsTheyShouldBe) {
  const std::string set = qv::testing::identity::key_set({k1_->jwk()});
  // Widens each byte to a little-endian pair by adding a zero, so "{" becomes 7B 00. This is right
  // for ASCII text only, and FF FE is the little-endian byte-order mark.
  auto utf16 = [](const std::string& s, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE") : std::string();
    for (char c : s) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  struct Case {
    std::string name;
    PeerReply reply;
    std::string error;  // empty: k1 is found
  };
  // The 302 is not treated as a status error like 404 or 503: its own body is read as a key set
  // and fails there. The padded set is well-formed JSON of over 1100 * 1024 = 1126400 bytes, above
  // the limit of 1048576, so only its size can fail it.
  std::vector<Case> cases = {
      {"302 not followed", PeerReply::redirect(302, server_->jwks_url()), "the key set is not valid JWKS JSON"},
      {"utf-16le by charset", PeerReply::ok(utf16(set, false), "application/json; charset=utf-16le"), ""},
      {"utf-16le by byte-order mark", PeerReply::ok(utf16(set, true), "application/json"), ""},
      {"utf-8 byte-order mark", PeerReply::ok("\xEF\xBB\xBF" + set), ""},
      {"trailing text", PeerReply::ok(set + " x"), "the key set is not valid JWKS JSON"},
      {"html page", PeerReply::ok("<html></html>", "text/html"), "the key set is not valid JWKS JSON"},
      {"keys not an array", PeerReply::ok(R"({"keys":{}})"), "the key set is not valid JWKS JSON"},
      {"over 1 MiB", PeerReply::ok(R"({"keys":[],"pad":")" + std::string(1100 * 1024, 'a') + "\"}"),
       "the key set's body could not be read"},
      {"dropped", PeerReply::dropped(), "error sending request for url"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(c.reply);
    // A new source for each case, because the clock stands still: a reused one would answer from
    // its cache or hold back the fetch within the gap.
    auto source = make(server_->jwks_url());
    auto r = look_up("k1", 1, source.get());
    if (c.error.empty()) {
      EXPECT_TRUE(r[0]) << r[0].error().reason;
    } else {
      ASSERT_FALSE(r[0]);
      EXPECT_EQ(r[0].error().kind, KeySourceError::Kind::unavailable);
      // Compared as a prefix, since the text for a dropped connection goes on after the part given
      // in the table.
      EXPECT_TRUE(r[0].error().reason.starts_with(c.error)) << r[0].error().reason;
    }
  }
}

TEST_F(KeySourceTest, UnusableKeysAreSkippedAndTheLastUsableOfAnIdWins) {
  // A different key pair under the id k1, so which of the two was kept shows only in which
  // signatures verify.
  auto twin = *SigningKey::generate("k1");
  server_->answer(PeerReply::ok(qv::testing::identity::key_set(
      {k1_->jwk(R"("use":"enc")"), R"({"kty":"EC","kid":"e1"})", k1_->jwk(), twin.jwk(), k2_->jwk(R"("alg":"RS512")")})));
  ASSERT_TRUE(look_up("k1")[0]);
  // Two of the five entries are usable, but both are k1, so the count is of distinct ids.
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::debug, "Fetched 1 signing key(s)"));
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::debug, "Ignoring a published key this build cannot use (e1): "));
  auto key = *look_up("k1")[0];
  std::string data = "a.b";
  // The twin comes after k1_ in the set and replaces it. sign() gives base64url text, which is
  // decoded to raw bytes before the check.
  EXPECT_TRUE(key->verify_rs256(data, *base64::decode(twin.sign(data), base64::Alphabet::url)));
  EXPECT_FALSE(key->verify_rs256(data, *base64::decode(k1_->sign(data), base64::Alphabet::url)));
  EXPECT_EQ(look_up("k2")[0].error(), KeySourceError::unknown_key());
}

TEST_F(KeySourceTest, AnEmptySetIsASuccessAndRefreshZeroIsNeverFresh) {
  server_->answer(PeerReply::ok(R"({"keys":[]})"));
  auto source = make(server_->jwks_url(), 0s);
  // The fetch worked and brought no keys, so the answer is unknown_key and not unavailable.
  EXPECT_EQ(look_up("k1", 1, source.get())[0].error(), KeySourceError::unknown_key());
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::debug, "Fetched 0 signing key(s)"));
  server_->publish({*k1_});
  // Never fresh does not mean fetched each time: the gap still holds, so the new k1 is not seen
  // until 30 s have passed.
  EXPECT_FALSE(look_up("k1", 1, source.get())[0]);
  clock_.advance(30s);
  EXPECT_TRUE(look_up("k1", 1, source.get())[0]);
  EXPECT_TRUE(look_up("k1", 1, source.get())[0]);  // stale at once, but within the gap: cached keys
  EXPECT_EQ(server_->fetches(), 2u);
}

TEST_F(KeySourceTest, AnAbandonedFetchStillHoldsTheGap) {
  // A provider that never answers; the look-up that fetches from it is cancelled mid-fetch, and
  // the provider then goes away (so the exchange ends at once whether or not the client heeded
  // the cancellation).
  auto stalling = std::move(*IdentityServer::start());
  stalling->answer(PeerReply::stalled());
  auto source = make(stalling->jwks_url());
  // Reads the time of the last attempt on an io_context of its own, so asking does not move the
  // look-up waiting on io_.
  const auto attempted_at = [&] {
    boost::asio::io_context io;
    std::optional<std::chrono::steady_clock::time_point> at;
    boost::asio::co_spawn(io, source->snapshot(), [&](std::exception_ptr, KeyCache c) { at = c.last_attempt; });
    io.run();
    return at;
  };
  // The clock stays put until the advance below, so an attempt begun now must be recorded as
  // exactly t0.
  const auto t0 = clock_.now_steady();
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(io_, source->key("k1"),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, KeyLookup) { ended = true; }));
  // The request reaches the provider on its own thread, perhaps after the client has begun to
  // wait for the answer: look again now and then rather than block in the client's wait.
  while (stalling->fetches() == 0) io_.run_one_for(std::chrono::milliseconds(5));
  // Terminal is the cancellation type that a co_spawn coroutine accepts by default.
  cancel.emit(boost::asio::cancellation_type::terminal);
  stalling.reset();  // closes its connections and its port
  io_.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(attempted_at(), t0);  // the abandoned attempt counts from its start

  // No set was ever fetched, so within the gap the answer is unavailable rather than unknown_key.
  clock_.advance(29s);
  auto within = look_up("k1", 1, source.get());
  ASSERT_FALSE(within[0]);
  EXPECT_EQ(within[0].error().kind, KeySourceError::Kind::unavailable);
  EXPECT_EQ(attempted_at(), t0);  // no attempt within the gap
  clock_.advance(1s);
  (void)look_up("k1", 1, source.get());
  EXPECT_EQ(attempted_at(), t0 + 30s);  // the next attempt once the gap has passed
}

TEST_F(KeySourceTest, TlsKeySetsAreFetchedWithTheTrustedCa) {
  auto ca = *qv::testing::TestCa::create();
  auto tls_server = std::move(*IdentityServer::start(*ca.issue({"127.0.0.1"})));
  tls_server->publish({*k1_});
  net::TlsSettings trust{false, {ca.certificate_pem()}};
  auto trusted = make(tls_server->jwks_url(), 900s, trust);
  EXPECT_TRUE(look_up("k1", 1, trusted.get())[0]);
  // With no CA listed, the test CA's certificate is refused and the look-up reports a failed
  // request.
  auto untrusted = make(tls_server->jwks_url(), 900s, net::TlsSettings{false, {}});
  auto r = look_up("k1", 1, untrusted.get());
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().reason, "error sending request for url (" + tls_server->jwks_url() + ")");
  // A malformed URL does not stop the source from being made; it shows up as the reason of the
  // first look-up. A bad certificate, further down, already fails in create().
  auto bad_url = make("not a url");
  EXPECT_EQ(look_up("k1", 1, bad_url.get())[0].error().reason, "builder error");

  // A client with the source's settings that cannot be built is an error, never a client
  // without its time-out.
  auto unbuildable = JwksKeySource::create(io_.get_executor(),
                                           {tls_server->jwks_url(), 900s, 30s, net::TlsSettings{false, {"not a certificate"}}},
                                           clock_);
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().message().rfind("Cannot build the HTTP client for the signing keys: ", 0), 0U)
      << unbuildable.error().message();
}

}  // namespace
}  // namespace qv::auth

// The secret routes of the running program where no Secret Service can be reached (the suite
// gives the engine no session bus): every route answers 503 with the key store's message and
// logs it. The routes against a real keyring: keyring/engine_secrets_keyring.cpp.
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/engine_fixture.h"
#include "support/secret_curl.h"

namespace qv::testing::e2e {
namespace {

class EngineSecretsTest : public EngineTest {};

TEST_F(EngineSecretsTest, WithoutASecretServiceEveryRouteIs503AndNothingIsKept) {
  start_engine();
  const std::string bearer = token();
  const std::string key = "E2EUNAVAILABLEKEY0123456789";
  const std::string body = R"({"api_key":")" + key + R"(","secret":"E2EUNAVAILABLESECRET","key_type":"hmac"})";
  const std::string message = "The platform key store is unavailable: no credential store is available on this machine";
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {{"GET", "/v1/secret", ""},
                        {"GET", "/v1/secret/binance.credentials", ""},
                        {"PUT", "/v1/secret/binance.credentials", body},
                        {"DELETE", "/v1/secret/binance.credentials", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const CurlAnswer answer = curl_request(setup_.root, setup_.port, c.method, c.path, bearer, c.body);
    EXPECT_EQ(answer.status, 503) << answer.body;
    auto value = json::parse_value(answer.body);
    ASSERT_TRUE(value) << answer.body;
    EXPECT_EQ(value->find("message")->as_string(), message);
    EXPECT_EQ(value->find("result")->as_string(), "Error");
    EXPECT_TRUE(value->find("details")->is_null());
  }
  // The unknown name is refused before the key store is asked.
  const CurlAnswer unknown = curl_request(setup_.root, setup_.port, "GET", "/v1/secret/Binance.Credentials", bearer);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("There is no secret named 'Binance.Credentials'"), std::string::npos) << unknown.body;

  ASSERT_TRUE(engine().wait_for_log(message));
  std::size_t logged = 0;
  for (const auto& line : engine().log()) {
    if (line.target == "SECRETS" && line.level == "ERROR" && line.message == message) ++logged;
    EXPECT_EQ(line.raw.find(key), std::string::npos) << line.raw;
  }
  EXPECT_EQ(logged, std::size(cases));
  EXPECT_EQ(engine().standard_error().find(key), std::string::npos);
  EXPECT_FALSE(any_file_holds(setup_.root, key));
}

}  // namespace
}  // namespace qv::testing::e2e

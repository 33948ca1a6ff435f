// The secret routes of the running program against a real Secret Service: run only by
// testing/keyring/run_with_keyring.sh, which gives this program (and the engine it starts) a
// private session bus with an unlocked gnome-keyring.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "keyring/planted_items.h"
#include "quarvelline/base/json/value.h"
#include "support/engine_fixture.h"
#include "support/secret_curl.h"

namespace qv::testing::e2e {
namespace {

// Drives the engine's /v1/secret routes over HTTP and checks the replies, the engine's log and
// what is left behind. SetUp() must fill the engine's environment before a test calls
// start_engine(), and a test sets bearer_ after that, since ask() sends whatever it holds at the
// call. Replies pass through ask(), which also collects their bodies, and text() cuts one down to
// a single member to compare. Both tests work on the same entry and expect it absent at their end,
// which the first one's opening check relies on.
class EngineSecretsKeyringTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      // A fatal failure here makes GoogleTest skip the test body, and it keeps a null value out of
      // the string built below.
      ASSERT_NE(value, nullptr) << name << " is not set: run me through run_with_keyring.sh";
      setup_.extra_environment.push_back(std::string(name) + "=" + value);
    }
  }

  CurlAnswer ask(std::string_view method, std::string_view path, std::string_view body = {}) {
    CurlAnswer answer = curl_request(setup_.root, setup_.port, method, path, bearer_, body);
    replies_ += answer.body;
    return answer;
  }
  // Never fails by itself: a body that is not JSON or lacks the member comes back as a marker
  // text, so the caller's EXPECT_EQ prints what went wrong. Members that are not strings are
  // dumped, so {"present":false} gives "false".
  static std::string text(const CurlAnswer& answer, std::string_view member) {
    auto value = json::parse_value(answer.body);
    if (!value) return "<not JSON: " + answer.body + ">";
    // The list route answers with an array, so its first entry is taken. The explicit json::Value
    // copies that entry before the assignment replaces the array holding it.
    if (value->is_array() && !value->as_array().empty()) value = json::Value(value->as_array()[0]);
    const json::Value* found = value->find(member);
    if (found == nullptr) return "<absent>";
    return found->is_string() ? found->as_string() : json::dump(*found);
  }

  std::string bearer_;
  // Bodies of every reply so far, refused requests included, searched at the end for the submitted
  // values.
  std::string replies_;
};

TEST_F(EngineSecretsKeyringTest, StoreReadAndClearTheCredentialsWithCurl) {
  start_engine();
  bearer_ = token();
  const std::string key = "E2EKEYRINGAPIKEY0123456789abcdef";
  const std::string secret = "E2EKEYRINGSECRET0123456789abcdef";
  const std::string body = R"({"api_key":")" + key + R"(","secret":")" + secret + R"(","key_type":"hmac"})";

  const CurlAnswer empty = ask("GET", "/v1/secret");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(text(empty, "present"), "false");
  EXPECT_EQ(text(empty, "name"), "binance.credentials");

  const CurlAnswer saved = ask("PUT", "/v1/secret/binance.credentials", body);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(text(saved, "message"), "Stored 'binance.credentials'");
  EXPECT_EQ(text(ask("GET", "/v1/secret"), "present"), "true");
  EXPECT_EQ(text(ask("GET", "/v1/secret/binance.credentials"), "present"), "true");

  // Refused names and bodies change nothing.
  const CurlAnswer wrong_case = ask("GET", "/v1/secret/Binance.Credentials");
  EXPECT_EQ(wrong_case.status, 404);
  EXPECT_EQ(text(wrong_case, "message"), "There is no secret named 'Binance.Credentials'");
  // An api_key of three spaces counts as empty. The entry stored before must still be present
  // afterwards.
  const CurlAnswer invalid =
      ask("PUT", "/v1/secret/binance.credentials", R"({"api_key":"   ","secret":"E2EOTHERSECRET","key_type":"hmac"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(text(invalid, "message"), "'binance.credentials' is not valid: api_key is empty");
  EXPECT_EQ(text(ask("GET", "/v1/secret/binance.credentials"), "present"), "true");

  const CurlAnswer cleared = ask("DELETE", "/v1/secret/binance.credentials");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(text(cleared, "message"), "Cleared 'binance.credentials'");
  // Clearing twice is not a silent success: with nothing stored, the route answers 404.
  const CurlAnswer again = ask("DELETE", "/v1/secret/binance.credentials");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(text(again, "message"), "No 'binance.credentials' is stored");
  EXPECT_EQ(text(ask("GET", "/v1/secret"), "present"), "false");

  // The clear comes after the store, so once its line has arrived the log is ready to be searched
  // for both.
  ASSERT_TRUE(engine().wait_for_log("Cleared 'binance.credentials'"));
  bool stored_logged = false;
  for (const auto& line : engine().log()) {
    stored_logged = stored_logged || (line.target == "SECRETS" && line.level == "INFO" && line.message == "Stored 'binance.credentials'");
    // Searches the raw line, not just its message, so the other parts of the line are covered too.
    for (const std::string& submitted : {key, secret}) EXPECT_EQ(line.raw.find(submitted), std::string::npos) << line.raw;
  }
  EXPECT_TRUE(stored_logged);
  for (const std::string& submitted : {key, secret}) {
    EXPECT_EQ(replies_.find(submitted), std::string::npos);
    EXPECT_EQ(engine().standard_error().find(submitted), std::string::npos);
    EXPECT_FALSE(any_file_holds(setup_.root, submitted));
  }
}

// Two items answer to the entry (one of ours, one made beside it): every route answers 500
// with the key store's text, logs it under SECRETS, and leaves both items as they are.
TEST_F(EngineSecretsKeyringTest, SeveralItemsAnsweringToTheCredentialsAre500OnEveryRoute) {
  start_engine();
  bearer_ = token();
  const std::string body = R"({"api_key":"E2EKEYRINGAPIKEY","secret":"E2EKEYRINGSECRET","key_type":"hmac"})";
  // Must come before the planting: with two items in place this same PUT is expected to answer
  // 500.
  ASSERT_EQ(ask("PUT", "/v1/secret/binance.credentials", body).status, 200);
  const std::string target = "binance.credentials.QuarVelline";
  // The planting and clearing helpers return an error text, empty on success.
  ASSERT_EQ(keyring::plant_item(target, "binance.credentials", "planted"), "");
  const std::string message =
      "Key store failure: 2 entries answer to 'binance.credentials'; resolve it in the platform key store";
  struct Call {
    std::string method, path;
  };
  // The calls check each other: had the PUT removed or merged an item, the DELETE after it would
  // no longer report 2 entries.
  const Call calls[] = {{"GET", "/v1/secret"},
                        {"GET", "/v1/secret/binance.credentials"},
                        {"PUT", "/v1/secret/binance.credentials"},
                        {"DELETE", "/v1/secret/binance.credentials"}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    const CurlAnswer answer = ask(c.method, c.path, c.method == "PUT" ? body : std::string());
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(text(answer, "result"), "Error");
    EXPECT_EQ(text(answer, "message"), message);
  }
  ASSERT_TRUE(engine().wait_for_log(message));
  std::size_t logged = 0;
  for (const auto& line : engine().log()) {
    if (line.target == "SECRETS" && line.level == "ERROR" && line.message == message) ++logged;
  }
  // One ERROR line for each of the four calls, so a route that logs twice fails as well as one
  // that stays silent.
  EXPECT_EQ(logged, 4u);
  ASSERT_EQ(keyring::clear_items(target, "binance.credentials"), "");
  // A single item left over would read as "true" here, and two would answer 500 with no such
  // member.
  EXPECT_EQ(text(ask("GET", "/v1/secret"), "present"), "false");
}

}  // namespace
}  // namespace qv::testing::e2e

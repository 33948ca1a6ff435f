// The secret routes over real sockets, on a sealed-file key store in the test's own folder:
// listing, reading, storing and clearing, every refusal, an unavailable key store, and no
// submitted value in any reply, log line, file, read buffer or released block of memory.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/api/secret/secret_routes.h"
#include "quarvelline/engine/secrets/secret_store.h"
#include "quarvelline/testing/freed_blocks/freed_blocks.h"
#include "support/api_harness.h"
#include "support/secrets_fixture.h"

namespace qv::engine::api::secret {
namespace {

namespace fs = std::filesystem;
using service::testing::member;
using service::testing::parsed;
using service::testing::Reply;
namespace fixture = secrets::fixture;

constexpr std::string_view kApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr std::string_view kSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

std::string valid_body() {
  return R"({"api_key":")" + std::string(kApiKey) + R"(","secret":")" + std::string(kSecret) + R"(","key_type":"hmac"})";
}

class SecretRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // The routes over a sealed-file store at store/secrets.bin; `identity_files` empty: the
  // store's own identity.
  void start(std::vector<fs::path> identity_files) {
    server_.reset();
    auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 2});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    secrets::SealedFileSettings s;
    s.path = folder_.path() / "store" / "secrets.bin";
    if (identity_files.empty()) {
      s.identity = "route-test-machine";
    } else {
      s.identity_files = std::move(identity_files);
    }
    s.file_system = file_system_;
    s.entropy = &secrets::system_entropy();
    auto sealed = secrets::SealedFileKeyStore::create(std::move(s));
    ASSERT_TRUE(sealed);
    store_ = std::make_shared<const secrets::KeyStore>(secrets::KeyStore::sealed_file(std::move(*sealed)));
    auto handlers = secret_handlers({store_, &runtime_->blocking(), clock_, timers_});
    ASSERT_TRUE(handlers) << handlers.error().message();
    auto router = std::make_shared<service::Router>();
    ASSERT_TRUE(routes::mount(*router, routes::route_table({.secret = std::move(*handlers)})));
    service::testing::ApiHarness::Options options;
    options.inspect_read_buffer = [this](std::string_view buffer) {
      const bool held = buffer.find(kApiKey) != std::string_view::npos || buffer.find(kSecret) != std::string_view::npos;
      std::lock_guard lock(buffers_mutex_);
      buffer_held_key_.push_back(held);
    };
    auto server = service::testing::ApiHarness::start(router, std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }

  Reply put(std::string_view name, std::string_view body, std::string_view content_type = "application/json") {
    return remember(server_->authed("PUT", "/v1/secret/" + std::string(name), {{"Content-Type", std::string(content_type)}},
                                    body));
  }
  Reply call(std::string_view method, std::string_view target) {
    return remember(server_->authed(std::string(method), std::string(target)));
  }
  // Each of the four routes once (PUT with a valid body), by "METHOD target".
  std::vector<std::pair<std::string, Reply>> call_every_route() {
    return {{"GET /v1/secret", call("GET", "/v1/secret")},
            {"GET /v1/secret/binance.credentials", call("GET", "/v1/secret/binance.credentials")},
            {"PUT /v1/secret/binance.credentials", put("binance.credentials", valid_body())},
            {"DELETE /v1/secret/binance.credentials", call("DELETE", "/v1/secret/binance.credentials")}};
  }
  Reply remember(Reply reply) {
    replies_.push_back(reply.body);
    return reply;
  }
  // The reply's ApiResponse, as "status result message".
  static std::string outcome(const Reply& reply) {
    const json::Value v = parsed(reply);
    return std::to_string(reply.status) + " " + member(v, "result") + " " + member(v, "message");
  }
  bool stored() const { return secrets::has_binance_credentials(*store_).value_or(false); }
  // Whether any file under the test's folder holds `text`.
  bool any_file_holds(std::string_view text) const {
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
      if (entry.is_regular_file() && fixture::read_file(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  fixture::TempFolder folder_;
  fixture::LogCapture logs_;
  files::FileSystem* file_system_ = &files::real_file_system();  // what the store's file is read through
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(UtcMillis(std::chrono::seconds(1'780'000'000)));
  // Never moved: no key-store call here reaches its deadline.
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<const secrets::KeyStore> store_;
  std::unique_ptr<service::testing::ApiHarness> server_;
  std::vector<std::string> replies_;
  std::mutex buffers_mutex_;
  std::vector<bool> buffer_held_key_;  // for each request read: whether the read buffer held a key
};

TEST_F(SecretRoutesTest, ListStoreReadClearAndClearAgain) {
  const Reply empty = call("GET", "/v1/secret");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(empty.body, "[" + json::to_text(secrets::SecretForm::binance_credentials(false)) + "]");

  const Reply saved = put("binance.credentials", valid_body());
  EXPECT_EQ(outcome(saved), "200 Success Stored 'binance.credentials'");
  EXPECT_EQ(member(parsed(saved), "details"), "null");
  EXPECT_EQ(member(parsed(saved), "timestamp"), "2026-05-28T20:26:40Z");
  EXPECT_TRUE(stored());

  const Reply listed = call("GET", "/v1/secret");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[" + json::to_text(secrets::SecretForm::binance_credentials(true)) + "]");
  const Reply form = call("GET", "/v1/secret/binance.credentials");
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.body, json::to_text(secrets::SecretForm::binance_credentials(true)));

  EXPECT_EQ(outcome(call("DELETE", "/v1/secret/binance.credentials")), "200 Success Cleared 'binance.credentials'");
  EXPECT_FALSE(stored());
  EXPECT_EQ(outcome(call("DELETE", "/v1/secret/binance.credentials")), "404 Error No 'binance.credentials' is stored");
  EXPECT_EQ(call("GET", "/v1/secret/binance.credentials").body,
            json::to_text(secrets::SecretForm::binance_credentials(false)));

  EXPECT_TRUE(logs_.has("SECRETS", log::Level::info, "Stored 'binance.credentials'"));
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::info, "Cleared 'binance.credentials'"));
  for (const char* line : {"GET /secret", "GET /secret/binance.credentials", "PUT /secret/binance.credentials",
                           "DELETE /secret/binance.credentials"}) {
    EXPECT_TRUE(logs_.has("API", log::Level::trace, line)) << line;
  }
  // The submitted key and secret went nowhere but into the sealed (encrypted) store.
  for (std::string_view submitted : {kApiKey, kSecret}) {
    EXPECT_FALSE(logs_.mentions(submitted));
    for (const auto& body : replies_) EXPECT_EQ(body.find(submitted), std::string::npos) << body;
    EXPECT_FALSE(any_file_holds(submitted));
  }
}

TEST_F(SecretRoutesTest, NamesAreComparedByteForByteOnEveryRoute) {
  const std::string names[] = {"Binance.Credentials", "binance.credentials%20", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                               "binance.credential"};
  const std::string decoded[] = {"Binance.Credentials", "binance.credentials ", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                 "binance.credential"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string want = "404 Error There is no secret named '" + decoded[i] + "'";
    EXPECT_EQ(outcome(call("GET", "/v1/secret/" + names[i])), want);
    EXPECT_EQ(outcome(put(names[i], valid_body())), want);
    EXPECT_EQ(outcome(call("DELETE", "/v1/secret/" + names[i])), want);
  }
  EXPECT_FALSE(stored());
  EXPECT_FALSE(logs_.mentions("Stored"));
  // A path segment that is no text (bytes that are not UTF-8, a control character) is the
  // router's refusal, before any handler.
  for (const char* bad : {"/v1/secret/%FF", "/v1/secret/a%0Ab"}) {
    SCOPED_TRACE(bad);
    const Reply refused = call("GET", bad);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(refused.body.starts_with("Invalid URL: ")) << refused.body;
  }
  EXPECT_EQ(call("POST", "/v1/secret/binance.credentials").status, 405);
  EXPECT_EQ(call("PATCH", "/v1/secret").status, 405);
}

TEST_F(SecretRoutesTest, ABodyThatIsRefusedKeepsTheStoredEntryAsItWas) {
  ASSERT_EQ(put("binance.credentials", valid_body()).status, 200);
  const fs::path file = folder_.path() / "store" / "secrets.bin";
  const std::string before = fixture::read_file(file);
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string name, body, content_type;
    int status;
    std::string starts;
  };
  const std::string invalid = "{\"result\":\"Error\",\"message\":\"'binance.credentials' is not valid: ";
  const Case cases[] = {
      {"no JSON content type", valid_body(), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{\"api_key\": \"NOTJSONSECRET", "application/json", 400, "Failed to parse the request body as JSON"},
      {"two documents", valid_body() + valid_body(), "application/json", 400, "Failed to parse the request body as JSON"},
      {"empty key", R"({"api_key":"  ","secret":"NOTSTOREDSECRET","key_type":"hmac"})", "application/json", 400,
       invalid + "api_key is empty\""},
      {"PEM with hmac",
       R"({"api_key":"k","secret":"-----BEGIN PRIVATE KEY-----\nNOTSTOREDSECRET\n-----END PRIVATE KEY-----","key_type":"hmac"})",
       "application/json", 400, invalid + "secret is a PEM private key"},
      {"secret where the key type goes", R"(["k","hmac","NOTSTOREDSECRET"])", "application/json", 400,
       invalid + "unknown variant, expected one of `hmac`, `ed25519`, `rsa`\""},
      {"a string where the key goes", R"({"api_key":["NOTSTOREDSECRET"],"secret":"s","key_type":"hmac"})",
       "application/json", 400, invalid + "invalid type: sequence, expected a string\""},
      {"a number where the secret goes", R"({"api_key":"k","secret":918273645,"key_type":"hmac"})", "application/json",
       400, invalid + "invalid type: an integer, expected a string\""},
      {"a string where the environment goes", R"({"api_key":"k","secret":"s","key_type":"hmac","environment":7})",
       "application/json", 400, invalid},
      {"nothing", "", "application/json", 400, "Failed to parse the request body as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply refused = put("binance.credentials", c.body, c.content_type);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_TRUE(refused.body.starts_with(c.starts)) << refused.body;
    EXPECT_EQ(refused.body.find("NOTSTOREDSECRET"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("918273645"), std::string::npos) << refused.body;
    EXPECT_EQ(fixture::read_file(file), before);
  }
  EXPECT_TRUE(stored());
  EXPECT_FALSE(logs_.mentions("NOTSTOREDSECRET"));
  EXPECT_FALSE(logs_.mentions("918273645"));
}

TEST_F(SecretRoutesTest, AnUnavailableKeyStoreIs503OnEveryRouteAndLogged) {
  // A file sealed on this "machine", then the machine's identity gone: nothing can be opened or
  // written, and the sound file is left where it is.
  ASSERT_EQ(put("binance.credentials", valid_body()).status, 200);
  const std::string sealed = fixture::read_file(folder_.path() / "store" / "secrets.bin");
  const fs::path missing = folder_.path() / "no-machine-id";
  start({missing});
  const std::string message = "The platform key store is unavailable: this machine has no identity to seal the key "
                              "store to (" + missing.string() + " is missing or empty)";
  const auto replies = call_every_route();
  for (const auto& [route, reply] : replies) {
    SCOPED_TRACE(route);
    EXPECT_EQ(outcome(reply), "503 Error " + message);
  }
  std::size_t logged = 0;
  for (const auto& line : logs_.sink().lines()) {
    if (line.target == "SECRETS" && line.level == log::Level::error && line.message == message) ++logged;
  }
  EXPECT_EQ(logged, replies.size());
  EXPECT_EQ(fixture::read_file(folder_.path() / "store" / "secrets.bin"), sealed);
  EXPECT_FALSE(logs_.mentions(kApiKey));
  EXPECT_FALSE(logs_.mentions(kSecret));
}

TEST_F(SecretRoutesTest, NoReadBufferOrReleasedMemoryHoldsASubmittedKey) {
  const std::string key = std::string(kApiKey);
  const std::string secret = std::string(kSecret);
  // The PEM's line breaks are escapes: the reader unescapes the key into buffers of its own.
  const std::string pem = R"({"api_key":")" + key + R"(","secret":"-----BEGIN RSA PRIVATE KEY-----\n)" + secret +
                          R"(\n-----END RSA PRIVATE KEY-----","key_type":"rsa","environment":"testnet"})";
  struct Case {
    std::string name, method, target, body;
    int status;
    bool secret_route;
  };
  const Case cases[] = {
      {"stored", "PUT", "/v1/secret/binance.credentials", valid_body(), 200, true},
      {"stored again over it", "PUT", "/v1/secret/binance.credentials", valid_body(), 200, true},
      {"an RSA key in PEM", "PUT", "/v1/secret/binance.credentials", pem, 200, true},
      {"refused: a key type in capitals", "PUT", "/v1/secret/binance.credentials",
       R"({"api_key":")" + key + R"(","secret":")" + secret + R"(","key_type":"HMAC"})", 400, true},
      {"refused: no JSON", "PUT", "/v1/secret/binance.credentials", R"({"api_key":")" + key + R"(","secret":")" + secret,
       400, true},
      {"an unknown name", "PUT", "/v1/secret/Binance.Credentials", valid_body(), 404, true},
      {"a name that is no text", "PUT", "/v1/secret/%FF", valid_body(), 400, true},
      // The measure: a method no secret route serves reads its body as a plain one, and the key
      // stays in the read buffer and in the memory it is released with.
      {"a plain body", "POST", "/v1/secret/binance.credentials", valid_body(), 405, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(buffers_mutex_);
      buffer_held_key_.clear();
    }
    std::size_t freed_with_key = 0;
    {
      qv::testing::freed_blocks::FreedBlockWatch watch({kApiKey, kSecret});
      const Reply reply = server_->authed(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      freed_with_key = watch.hits();
    }
    std::lock_guard lock(buffers_mutex_);
    ASSERT_EQ(buffer_held_key_.size(), 1u);
    EXPECT_EQ(buffer_held_key_.front(), !c.secret_route);
    if (c.secret_route) {
      EXPECT_EQ(freed_with_key, 0u);
    } else {
      EXPECT_GT(freed_with_key, 0u);
    }
  }
  EXPECT_TRUE(stored());
  EXPECT_FALSE(logs_.mentions(kApiKey));
  EXPECT_FALSE(logs_.mentions(kSecret));
}

TEST_F(SecretRoutesTest, AKeyStoreTaskThatEndsByAnExceptionIs500OnEveryRouteAndLogged) {
  ASSERT_EQ(put("binance.credentials", valid_body()).status, 200);
  const std::string sealed = fixture::read_file(folder_.path() / "store" / "secrets.bin");
  fixture::ThrowingFileSystem throwing("the disk went away");
  file_system_ = &throwing;
  start({});
  const auto replies = call_every_route();
  for (const auto& [route, reply] : replies) {
    SCOPED_TRACE(route);
    EXPECT_EQ(outcome(reply), "500 Error The key store could not be reached");
    EXPECT_EQ(member(parsed(reply), "details"), "null");
    EXPECT_EQ(member(parsed(reply), "timestamp"), "2026-05-28T20:26:40Z");
  }
  std::size_t logged = 0;
  for (const auto& line : logs_.sink().lines()) {
    if (line.target == "API" && line.level == log::Level::error &&
        line.message == "The key store task failed: task failed: the disk went away") {
      ++logged;
    }
    // The task's end is the routes' failure, not the key store's: nothing under SECRETS.
    EXPECT_FALSE(line.target == "SECRETS" && line.level == log::Level::error) << line.message;
  }
  EXPECT_EQ(logged, replies.size());
  EXPECT_EQ(fixture::read_file(folder_.path() / "store" / "secrets.bin"), sealed);
  server_.reset();  // before the file system it reads through
}

TEST(SecretApiFailureTest, EveryFailureIsAnsweredWithItsStatusAndExactText) {
  using secrets::KeyStoreError;
  using secrets::SecretError;
  using secrets::SecretName;
  struct Case {
    SecretError error;
    int status;
    std::string message;
    bool logged;  // at ERROR under SECRETS
  };
  const Case cases[] = {
      {SecretError::key_store(KeyStoreError::not_found("binance.credentials")), 404,
       "No entry named 'binance.credentials' in the key store", false},
      {SecretError::key_store(KeyStoreError::unavailable("no bus")), 503,
       "The platform key store is unavailable: no bus", true},
      {SecretError::key_store(KeyStoreError::refused("binance.credentials", "too long")), 400,
       "The platform key store refused the entry 'binance.credentials': too long", false},
      {SecretError::key_store(KeyStoreError::not_ours("binance.credentials", "not ours")), 409,
       "The entry 'binance.credentials' is not a secret this engine wrote: not ours", false},
      {SecretError::key_store(KeyStoreError::failure("disk")), 500, "Key store failure: disk", true},
      {SecretError::unknown_secret("Binance.Credentials"), 404, "There is no secret named 'Binance.Credentials'", false},
      {SecretError::invalid(SecretName::BinanceCredentials, "api_key is empty"), 400,
       "'binance.credentials' is not valid: api_key is empty", false},
      {SecretError::not_stored(SecretName::BinanceCredentials), 404, "No 'binance.credentials' is stored", false},
      {SecretError::encoding("no writer"), 500, "Encoding failure: no writer", true},
  };
  const Instant now(UtcMillis(std::chrono::seconds(1'780'000'000)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fixture::LogCapture logs;
    const net::ServerResponse reply = secret_api_failure(c.error, now);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(secret_error_status(c.error), c.status);
    EXPECT_EQ(reply.headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
    json::Object expected;
    expected.set("result", json::Value("Error"));
    expected.set("message", json::Value(c.message));
    expected.set("details", json::Value());
    expected.set("timestamp", json::Value("2026-05-28T20:26:40Z"));
    EXPECT_EQ(json::from_text<json::Value>(reply.body).value_or(json::Value()), json::Value(std::move(expected)))
        << reply.body;
    EXPECT_EQ(logs.has("SECRETS", log::Level::error, c.message), c.logged);
    EXPECT_EQ(logs.sink().lines().size(), c.logged ? 1u : 0u);
  }
}

TEST_F(SecretRoutesTest, ConcurrentRequestsEachGetAConsistentAnswer) {
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::async(std::launch::async, [this] {
      std::vector<int> statuses;
      for (int i = 0; i < 6; ++i) {
        statuses.push_back(server_->authed("PUT", "/v1/secret/binance.credentials",
                                           {{"Content-Type", "application/json"}}, valid_body()).status);
        statuses.push_back(server_->authed("GET", "/v1/secret").status);
        statuses.push_back(server_->authed("DELETE", "/v1/secret/binance.credentials").status);
      }
      return statuses;
    }));
  }
  for (auto& client : clients) {
    for (int status : client.get()) EXPECT_TRUE(status == 200 || status == 404) << status;
  }
  // The file still opens: no two operations interleaved their rewrites.
  EXPECT_TRUE(secrets::has_binance_credentials(*store_).has_value());
  EXPECT_FALSE(logs_.mentions("does not open"));
}

}  // namespace
}  // namespace qv::engine::api::secret

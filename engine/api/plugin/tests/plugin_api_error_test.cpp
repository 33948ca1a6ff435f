/*
 * Builds plug-in errors, turns them into HTTP responses at one fixed instant, and compares status,
 * content type and the whole body text. The errors come from the named factories and from
 * upload_rejection_to_api, which translates a failure met while reading a body. Since the bodies
 * are compared as text, a change in key order, wording or timestamp format fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarvelline/engine/api/plugin/plugin_api_error.h"

namespace qv::engine::api::plugin {
namespace {

// One runner and two runs, so the two-run case can show that a runner is listed once per run and
// not merged.
const Uuid kRunner = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kRun = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kRun2 = *Uuid::parse("00000000-0000-4000-8000-000000000002");

TEST(PluginApiErrorTest, EveryRefusalIsAnErrorResponseWithDetailsAndReason) {
  struct Case {
    std::string name;
    PluginApiError error;
    int status;
    std::string body;
  };
  // 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20Z, the time that closes each
  // expected body.
  const Instant at{std::chrono::seconds(1'700'000'000)};
  const std::string stamp = ",\"timestamp\":\"2023-11-14T22:13:20Z\"}";
  // Two rows go through upload_rejection_to_api and show that the status picks the refusal. A 400
  // becomes bad_upload and keeps its text as the details; a 413 becomes package_too_large, and its
  // text, here `Failed to buffer`, does not appear in the answer.
  const Case cases[] = {
      {"null details stay", package_too_large_error(), 413,
       R"({"result":"Error","message":"A package may be at most 50 MiB.","details":{"details":null,"reason":"package_too_large"})" + stamp},
      {"an unknown id", no_such_plugin_error(kRun), 404,
       R"({"result":"Error","message":"No such plugin.","details":{"details":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","reason":"no_such_plugin"})" + stamp},
      {"a build running", plugin_building_error("alpha"), 409,
       R"({"result":"Error","message":"alpha is being built.","details":{"details":"wait for the build to end; the catalog topic announces it","reason":"plugin_building"})" + stamp},
      {"an unreadable upload", upload_rejection_to_api(400, "the body ended inside a part"), 400,
       R"({"result":"Error","message":"The upload could not be read.","details":{"details":"the body ended inside a part","reason":"bad_upload"})" + stamp},
      {"past the limit", upload_rejection_to_api(413, "Failed to buffer"), 413,
       R"({"result":"Error","message":"A package may be at most 50 MiB.","details":{"details":null,"reason":"package_too_large"})" + stamp},
      {"bound by one run", plugin_in_use_error("alpha", {{kRunner, kRun}}), 409,
       R"({"result":"Error","message":"alpha is bound by 1 run(s) in flight.","details":{"details":{"hint":"stop the runs first; a run in flight keeps the code it bound","runs":[{"run_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","runner_id":"11111111-2222-4333-8444-555555555555"}]},"reason":"plugin_in_use"})" + stamp},
      {"bound by two runs", plugin_in_use_error("beta", {{kRunner, kRun}, {kRunner, kRun2}}), 409,
       R"({"result":"Error","message":"beta is bound by 2 run(s) in flight.","details":{"details":{"hint":"stop the runs first; a run in flight keeps the code it bound","runs":[{"run_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","runner_id":"11111111-2222-4333-8444-555555555555"},{"run_id":"00000000-0000-4000-8000-000000000002","runner_id":"11111111-2222-4333-8444-555555555555"}]},"reason":"plugin_in_use"})" + stamp},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    const net::ServerResponse reply = c.error.respond(at);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace qv::engine::api::plugin

// A storage folder that refuses writes: every route that changes a runner reports the failure,
// and both runner.json and the runner the engine answers with stay as they were.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "support/json_member.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

namespace fs = std::filesystem;
using testing::Assets;
using testing::Reply;

TEST(RunnerFaultsTest, EveryChangeRouteReportsARefusedWriteAndChangesNothing) {
  testing::RefusingFileSystem files;
  testing::RunnerApi api("faults", &files);
  ASSERT_TRUE(api.start());

  auto id = api.create(testing::create_body("simulation", "kept"));
  ASSERT_TRUE(id);
  const std::string runner = "/v1/runner/" + id->to_string();
  Reply source = api.call("POST", runner + "/data", testing::historical_source());
  ASSERT_EQ(source.status, 201);
  const std::string source_id = json::parse_value(source.body)->as_string();
  Reply algorithm = api.call("POST", runner + "/algorithm", testing::algorithm_body(fmt::format(R"(["{}"])", source_id)));
  ASSERT_EQ(algorithm.status, 201);
  const std::string instance =
      testing::member_of(testing::member_of(*json::parse_value(algorithm.body), "details"), "algorithm_instance_id")
          .as_string();

  const std::string stored = api.stored_bytes(*id);
  const std::string answered = json::dump(api.runner_json(*id));
  files.refuse(true);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PATCH", runner, R"({"type":"simulation","name":"changed","is_favorite":true})", 404, "Failed to update runner"},
      {"POST", runner + "/data", testing::historical_source(), 400, "Failed to add data provider to runner"},
      {"DELETE", runner + "/data", fmt::format(R"(["{}"])", source_id), 400,
       "Failed to remove data provider from runner"},
      {"POST", runner + "/algorithm", testing::algorithm_body(), 400, "Failed to add algorithm to runner"},
      {"PATCH", runner + "/algorithm/" + instance, R"({"type":"change_parameters","params":{"a":1}})", 500,
       "Failed to change algorithm"},
      {"DELETE", runner + "/algorithm/" + instance, "", 400, "Failed to remove algorithm from simulation"},
      {"POST", "/v1/runner", testing::create_body("paper", "new"), 500, "Failed to create runner"},
  };
  for (const auto& c : cases) {
    Reply r = api.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    auto body = json::parse_value(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(testing::member_of(*body, "message").as_string(), c.message);
    const std::string details = json::dump(testing::member_of(*body, "details"));
    EXPECT_NE(details.find("IO Error: "), std::string::npos) << c.method << " " << c.target << ": " << details;
    EXPECT_EQ(api.stored_bytes(*id), stored) << c.method << " " << c.target;
    EXPECT_EQ(json::dump(api.runner_json(*id)), answered) << c.method << " " << c.target;
  }
  // The refused creation registered nothing and left no folder.
  auto listed = json::parse_value(api.call("GET", "/v1/runner").body);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->as_array().size(), 1u);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(api.storage() / "runners")) folders += entry.is_directory() ? 1u : 0u;
  EXPECT_EQ(folders, 1u);

  // A record that cannot be removed keeps its runner.
  Reply deleted = api.call("DELETE", runner);
  EXPECT_EQ(deleted.status, 404) << deleted.body;
  EXPECT_NE(deleted.body.find("Failed to delete runner file: "), std::string::npos) << deleted.body;
  EXPECT_EQ(api.stored_bytes(*id), stored);
  EXPECT_EQ(json::dump(api.runner_json(*id)), answered);

  // Once the folder takes writes again, the same change goes through.
  files.refuse(false);
  EXPECT_EQ(api.call("PATCH", runner, R"({"type":"simulation","name":"changed"})").status, 204);
  EXPECT_NE(api.stored_bytes(*id).find("\"changed\""), std::string::npos);
}

}  // namespace
}  // namespace qv::engine::api::runners

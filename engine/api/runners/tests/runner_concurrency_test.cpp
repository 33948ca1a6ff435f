// Many clients at once on one runner: adding and removing algorithm instances, changing them,
// and starting and stopping its runs. Afterwards runner.json holds exactly what the engine
// answers, and every instance whose addition was confirmed and not removed is there.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "support/json_member.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

using core::runner::controller::fixture::Behaviour;
using testing::Reply;

std::string instance_of(const Reply& r) {
  auto body = json::parse_value(r.body);
  if (!body) return {};
  const json::Value* details = body->as_object().find("details");
  if (!details || !details->is_object()) return {};
  const json::Value* id = details->as_object().find("algorithm_instance_id");
  return id && id->is_string() ? id->as_string() : std::string();
}

// The data source of the stored runner, which every instance reads so that the runner can run.
constexpr std::string_view kSource = "00000000-0000-4000-8000-0000000000c1";

TEST(RunnerConcurrencyTest, ManyClientsLeaveARecordThatMatchesTheEngine) {
  testing::RunnerApi api("concurrency");
  const Uuid id = *Uuid::parse("00000000-0000-4000-8000-00000000c0c0");
  api.fixture().store_runner(id, Behaviour::honour);
  ASSERT_TRUE(api.start());
  const std::string runner = "/v1/runner/" + id.to_string();

  std::mutex mutex;
  std::set<std::string> kept;  // instances confirmed added and never removed
  std::atomic<int> unexpected{0};

  constexpr int kEditors = 6;
  constexpr int kRounds = 8;
  // Time moves on while anything sleeps, so runs step and honour their stops.
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      if (api.fixture().timers().pending() > 0) api.fixture().timers().advance(std::chrono::seconds{1});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int e = 0; e < kEditors; ++e) {
    clients.emplace_back([&, e] {
      for (int round = 0; round < kRounds; ++round) {
        Reply added = api.call("POST", runner + "/algorithm", testing::algorithm_body(fmt::format(R"(["{}"])", kSource)));
        const std::string instance = instance_of(added);
        if (added.status != 201 || instance.empty()) {
          ++unexpected;
          continue;
        }
        const std::string one = runner + "/algorithm/" + instance;
        Reply changed = api.call(
            "PATCH", one,
            (e + round) % 2 == 0 ? fmt::format(R"({{"type":"add_data_provider","data":["{}"]}})", kSource)
                                 : std::string(R"({"type":"change_parameters","params":null})"));
        if (changed.status != 202) ++unexpected;
        if (round % 2 == 0) {
          if (api.call("DELETE", one).status != 204) ++unexpected;
        } else {
          std::lock_guard lock(mutex);
          kept.insert(instance);
        }
      }
    });
  }
  // Two clients starting and stopping the one runner: each start either launches the run or
  // is refused because one is in flight; nothing else.
  std::atomic<int> started{0};
  for (int o = 0; o < 2; ++o) {
    clients.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        Reply start = api.call("POST", runner + "/operate", R"("start")");
        if (start.status == 200) {
          ++started;
        } else if (start.status != 409) {
          ++unexpected;
        }
        Reply stop = api.call("POST", runner + "/operate", R"("stop")");
        if (stop.status != 202 && stop.status != 404) ++unexpected;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(started.load(), 0);

  // Every run ends; the runner is then at rest.
  (void)api.call("POST", runner + "/operate", R"("stop")");
  const bool settled = api.fixture().eventually([&] {
    // The end's announcement follows the write of the runner's record.
    const auto events = api.fixture().events().under(id);
    return api.fixture().block(api.fixture().controller().runs_of_runner(id)).empty() &&
           api.fixture().registered(id)->status != core::runner::records::RunnerStatus::running && !events.empty() &&
           events.back().find(R"("kind":"state_change")") != std::string::npos &&
           events.back().find(R"("state":"running")") == std::string::npos;
  });
  done = true;
  clock.join();
  ASSERT_TRUE(settled);

  const json::Value answered = api.runner_json(id);
  auto stored = json::parse_value(api.stored_bytes(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::dump(*stored), json::dump(answered));

  std::set<std::string> present;
  for (const auto& member : testing::member_of(answered, "algorithms").as_object()) present.insert(member.name);
  for (const std::string& instance : kept) EXPECT_TRUE(present.contains(instance)) << instance << " was lost";
  // The stored instance the runner started with, plus the kept ones.
  EXPECT_EQ(present.size(), kept.size() + 1);
}

}  // namespace
}  // namespace qv::engine::api::runners

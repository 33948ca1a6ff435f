// The running program's event socket opened by a page in headless Chromium (Debian's, driven
// by playwright-core from browser/, installed there by scripts/setup): a page from an allowed
// origin connects with the subprotocols the desktop page offers and is welcomed; a page from
// another origin is refused.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/engine_process.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"

extern char** environ;

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

struct ChildOutput {
  int status = -1;
  std::string out;
};

// Runs a program (no shell) to its end and keeps its standard output.
std::optional<ChildOutput> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  ChildOutput result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

using EngineBrowserTest = EngineTest;

TEST_F(EngineBrowserTest, APageFromAnAllowedOriginIsWelcomedAndAnotherOriginIsRefused) {
  const fs::path folder = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  ASSERT_TRUE(fs::exists(folder / "node_modules" / "playwright-core"))
      << "playwright-core is missing under " << folder << ": run scripts/setup";
  ASSERT_TRUE(fs::exists(chromium_path())) << chromium_path() << " is missing: run scripts/setup";

  const std::uint16_t page_port = free_port();
  const std::string allowed = fmt::format("http://127.0.0.1:{}", page_port);
  setup_.allowed_origins = {allowed};
  start_engine();

  const auto driven = run({"node", (folder / "event_socket.mjs").string(), std::to_string(setup_.port), token(),
                           std::to_string(page_port), chromium_path()});
  ASSERT_TRUE(driven) << "node could not be started";
  ASSERT_EQ(driven->status, 0) << driven->out;

  std::optional<json::Value> welcomed;
  std::optional<json::Value> refused;
  for (std::size_t start = 0; start < driven->out.size();) {
    auto end = driven->out.find('\n', start);
    if (end == std::string::npos) end = driven->out.size();
    auto line = json::parse_value(driven->out.substr(start, end - start));
    start = end + 1;
    if (!line) continue;
    if (text_of(*line, "page") == "allowed") welcomed = std::move(*line);
    if (text_of(*line, "page") == "foreign") refused = std::move(*line);
  }
  ASSERT_TRUE(welcomed && refused) << driven->out;

  // The allowed page: opened with the event subprotocol (never the token entry), the welcome
  // first, and a pong for its ping.
  EXPECT_EQ(text_of(*welcomed, "origin"), allowed);
  EXPECT_TRUE(member(*welcomed, "opened").is_bool() && member(*welcomed, "opened").as_bool()) << driven->out;
  EXPECT_EQ(text_of(*welcomed, "protocol"), "quarvelline.v1");
  const auto welcome = json::parse_value(text_of(*welcomed, "first"));
  ASSERT_TRUE(welcome) << driven->out;
  EXPECT_EQ(text_of(*welcome, "type"), "welcome");
  EXPECT_EQ(text_of(*welcome, "connection_id").size(), 36U);
  EXPECT_EQ(json::dump(member(*welcome, "heartbeat_interval_ms")), "240000");
  EXPECT_TRUE(member(*welcomed, "pong").is_bool() && member(*welcomed, "pong").as_bool()) << driven->out;

  // The other page: the upgrade is refused (the browser sees an abnormal close), and the engine
  // says why.
  EXPECT_FALSE(member(*refused, "opened").is_bool() && member(*refused, "opened").as_bool()) << driven->out;
  EXPECT_EQ(json::dump(member(*refused, "closeCode")), "1006") << driven->out;
  EXPECT_TRUE(engine().wait_for_log(fmt::format(
      "Refused a websocket upgrade from an origin server.allowed_origins does not name: \"{}\"", text_of(*refused, "origin"))))
      << driven->out;
}

}  // namespace
}  // namespace qv::testing::e2e

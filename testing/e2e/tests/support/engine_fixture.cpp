#include "support/engine_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::testing::e2e {

void EngineTest::SetUp() {
  auto identity = IdentityServer::start();
  ASSERT_TRUE(identity) << identity.error().message();
  identity_ = std::move(*identity);
  auto key = SigningKey::generate("e2e-key-1");
  ASSERT_TRUE(key) << key.error().message();
  key_ = std::move(*key);
  identity_->publish({*key_});

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  setup_.root = std::filesystem::path(::testing::TempDir()) /
                ("qv_e2e_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(setup_.root);
  std::filesystem::create_directories(setup_.root);
  setup_.issuer_base = identity_->base();
}

void EngineTest::TearDown() {
  engine_.reset();
  if (!HasFailure()) std::filesystem::remove_all(setup_.root);
}

EngineProcess& EngineTest::start_engine() {
  engine_.reset();
  auto started = EngineProcess::start(setup_);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    throw std::runtime_error("the engine did not start");
  }
  engine_ = std::move(*started);
  return *engine_;
}

std::string EngineTest::token(std::string_view subject, std::string_view client_id, std::chrono::seconds exp_in) const {
  const auto now = std::chrono::system_clock::now() + exp_in;
  const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return identity_->access_token(*key_, subject, exp, client_id);
}

std::vector<std::string> messages(const std::vector<LogLine>& lines, std::string_view from) {
  std::vector<std::string> out;
  bool on = from.empty();
  for (const auto& l : lines) {
    if (!on && l.message.find(from) != std::string::npos) on = true;
    if (on) out.push_back(l.message);
  }
  return out;
}

std::size_t find_message(const std::vector<std::string>& messages, std::string_view fragment, std::size_t start) {
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].find(fragment) != std::string::npos) return i;
  }
  return std::string::npos;
}

}  // namespace qv::testing::e2e

namespace qv::testing::e2e {

Result<StoredFiles> read_stored_files(const std::vector<std::filesystem::path>& folders) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {QV_PYTHON, std::string(QV_SOURCE_DIR) + "/testing/e2e/tests/support/check_files.py"};
  for (const auto& f : folders) args.push_back(f.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(Error(std::string("cannot run ") + argv[0]));
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(Error("check_files.py failed: " + text));
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(Error("check_files.py wrote no JSON: " + text));
  StoredFiles files;
  for (const auto& [path, info] : member(*parsed, "parquet").as_object()) {
    files.parquet_rows[path] = member(info, "rows").as_unsigned();
  }
  for (const auto& [path, value] : member(*parsed, "json").as_object()) files.records[path] = value;
  for (const auto& path : member(*parsed, "temporary").as_array()) files.temporary.push_back(path.as_string());
  for (const auto& [path, why] : member(*parsed, "errors").as_object()) files.errors[path] = why.as_string();
  return files;
}

}  // namespace qv::testing::e2e

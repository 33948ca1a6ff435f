/*
 * Checks how engine configuration is assembled from built-in defaults, a YAML file, an installed
 * port setting and environment variables, and what error text comes out when a layer is wrong. The
 * fixture gives each test its own folder tree, which an explicit Environment presents as the
 * program data folder, so the loader finds the file the test has just written. Tests reach the
 * code at different depths: Config::load runs the search and the port lookup, Config::extract
 * takes a given file path, and read_yaml with from_document works purely in memory. Most tests are
 * tables of cases run in a loop against that one folder, so each case must overwrite or remove
 * what the previous one left.
 */
#include "quarvelline/engine/core/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/config/program_data.h"
#include "reader.h"

namespace qv::engine::core::config {
namespace {

// The smallest document that loads, since logging is the one section without a default. The
// closing newline matters: tests append further sections directly to this text, and those must
// start at column zero as new top-level keys.
constexpr std::string_view kLogging = "logging: {mode: terminal, level: info}\n";

// Every test method runs on a fresh fixture object, so nothing carries over between tests except
// what is on disk, and SetUp and TearDown clear that.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process ids are reused, so an old tree may
    // already sit at this path. Removing a missing path is not an error.
    std::filesystem::remove_all(dir_);
    // An ofstream does not create parent folders, so this one must exist before write_file is
    // called.
    std::filesystem::create_directories(dir_ / "QuarVelline");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // This must be the path the search derives from the ProgramData value set in env(). If the two
  // drift apart, load reports that no file was found.
  std::filesystem::path file() const { return dir_ / "QuarVelline" / "config.yaml"; }
  // Opening truncates, so a second call replaces the earlier text. The stream is a temporary that
  // closes at the end of the statement, so the bytes are on disk before a loader opens the file.
  // Binary mode keeps them exactly as given.
  void write_file(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  // Stores the port as a file named Port under settings/engine, inside the folder that env()
  // passes as QUARVELLINE_MACHINE_SETTINGS. The folders are created here rather than in SetUp, so
  // a test that never calls this has no port setting at all.
  void write_port(std::string_view text) const {
    std::filesystem::create_directories(dir_ / "settings" / "engine");
    std::ofstream(dir_ / "settings" / "engine" / "Port", std::ios::binary) << text;
  }
  std::filesystem::path port_file() const { return dir_ / "settings" / "engine" / "Port"; }

  // Builds the variables from a list instead of the process environment, so settings on the
  // developer's machine cannot change a result. The order of extra is kept, which matters when one
  // variable sets a whole section and another sets a key inside it.
  Environment env(Environment::Variables extra = {}) const {
    Environment::Variables vars = {{"ProgramData", dir_.string()},
                                   {"QUARVELLINE_MACHINE_SETTINGS", (dir_ / "settings").string()}};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return Environment(std::move(vars));
  }

  // The text after "Configuration file error: Failed to parse configuration: ".
  std::string parse_error(std::string_view text, Environment::Variables extra = {}) const {
    write_file(text);
    // Goes through extract with the path given, so neither the folder search nor the stored port
    // takes part and a failure can only come from the file or the variables.
    auto config = Config::extract(files::real_file_system(), file(), std::nullopt, env(std::move(extra)));
    // A marker in place of an error text, so a table of expected errors can also hold a case that
    // must load.
    if (config) return "(loaded)";
    // These are EXPECT checks because the ASSERT forms return without a value, which does not
    // compile in a function that returns a string.
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileError);
    EXPECT_EQ(config.error().file_error_kind(), ConfigError::FileErrorKind::invalid_data);
    const std::string prefix = "Configuration file error: Failed to parse configuration: ";
    EXPECT_TRUE(config.error().message().starts_with(prefix)) << config.error().message();
    return config.error().message().substr(prefix.size());
  }

  // Runs the whole load, including the search, a stored port if the test wrote one, and the
  // variables. Use this for documents that should succeed and parse_error for those that should
  // not.
  Config loaded(std::string_view text, Environment::Variables extra = {}) const {
    write_file(text);
    auto config = Config::load(files::real_file_system(), env(std::move(extra)));
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // config that holds a value.
    EXPECT_TRUE(config.has_value()) << config.error().message();
    // After a failed load the caller goes on with a default Config. Its comparisons may then fail
    // too, but the run is not cut short by reading a missing value.
    return config.value_or(Config{});
  }

  // Root of the test's tree: QuarVelline holds the config file, and settings holds the port. It
  // also serves as the ProgramData value, so expected default folders are built from it.
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, ALoggingOnlyDocumentTakesEveryOtherDefault) {
  const Config config = loaded(kLogging);
  const auto data = dir_ / "QuarVelline";
  // The last two members are directory and max_files, both left empty when the document does not
  // give them.
  EXPECT_EQ(config.logging, (LoggerConfig{LogMode::terminal, LogLevel::info, std::nullopt, std::nullopt}));
  EXPECT_EQ(config.server.hosts, (std::vector<Endpoint>{{"127.0.0.1", 8080}}));
  EXPECT_EQ(config.server.allowed_origins,
            (std::vector<std::string>{"http://quarvelline.localhost", "quarvelline://localhost", "http://localhost:3000"}));
  // The default folders are filled in from ProgramData during the load, so the config holds full
  // paths and not empty strings.
  EXPECT_EQ(config.core.storage_dir, (data / "storage").string());
  EXPECT_EQ(config.provider.catalog_dir, (data / "data").string());
  EXPECT_EQ(config.auth, AuthSection{});
  // Comparing with AuthSection{} alone would still pass if the default itself changed, so the
  // number is pinned here as well.
  EXPECT_EQ(config.auth.jwks_refresh_seconds, 900u);
  EXPECT_FALSE(config.data_plane.has_value());
  EXPECT_FALSE(config.live_feed.has_value());
  EXPECT_EQ(config.remote_algorithm, (RemoteAlgorithmConfig{5000, 30000, 10000}));
  EXPECT_EQ(config.plugins.validation_timeout_ms, 60000u);
  EXPECT_FALSE(config.installed_port.has_value());
}

TEST_F(ConfigTest, SectionsReadWithTheirRules) {
  // The yaml text is appended to kLogging, so a case must not bring its own logging section. The
  // check receives the loaded config and tests only the fields the case is about.
  struct Case {
    std::string_view name;
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // Two cases need care. When a section appears twice, the second mapping replaces the first
  // instead of merging: call_timeout_ms of 1 is dropped, and the result is 5000, 30000, 2. A
  // section written as a list fills fields by position, so [1] sets the first field and the other
  // two keep 30000 and 10000.
  const Case cases[] = {
      {"data_plane null is no data plane", "data_plane: null\n",
       [](const Config& c) { EXPECT_FALSE(c.data_plane.has_value()); }},
      {"data_plane keeps trailing slashes", "data_plane: {base_url: 'https://d.example/v1//'}\n",
       [](const Config& c) { EXPECT_EQ(c.data_plane, DataPlaneConfig{"https://d.example/v1//"}); }},
      {"live_feed null is the venue's own addresses", "live_feed: null\n",
       [](const Config& c) { EXPECT_FALSE(c.live_feed.has_value()); }},
      {"live_feed names a stand-in",
       "live_feed: {stream_base_url: 'ws://127.0.0.1:9001', rest_base_url: 'http://127.0.0.1:9001'}\n",
       [](const Config& c) {
         EXPECT_EQ(c.live_feed, (LiveFeedConfig{"ws://127.0.0.1:9001", "http://127.0.0.1:9001"}));
       }},
      {"empty core is the default folder", "core: {}\n",
       [this](const Config& c) {
         // The expected path depends on the fixture's folder, which is why this check captures
         // this while the others capture nothing.
         EXPECT_EQ(c.core.storage_dir, (dir_ / "QuarVelline" / "storage").string());
         EXPECT_EQ(c.core.compute_threads, 0u);  // one per core
         EXPECT_EQ(c.core.run_grace_ms, 30'000u);
         EXPECT_EQ(c.core.checkpoint_interval_ms, 1000u);
         EXPECT_EQ(c.core.blocking_threads, 0u);
       }},
      {"compute threads", "core: {compute_threads: 3}\n",
       [](const Config& c) { EXPECT_EQ(c.core.compute_threads, 3u); }},
      {"run grace", "core: {run_grace_ms: 250}\n", [](const Config& c) { EXPECT_EQ(c.core.run_grace_ms, 250u); }},
      {"a checkpoint at every part's steps", "core: {checkpoint_interval_ms: 0}\n",
       [](const Config& c) { EXPECT_EQ(c.core.checkpoint_interval_ms, 0u); }},
      {"blocking threads", "core: {blocking_threads: 5}\n",
       [](const Config& c) {
         EXPECT_EQ(c.core.blocking_threads, 5u);
         // The two thread counts are independent: setting blocking_threads to 5 leaves
         // compute_threads at its default of 0.
         EXPECT_EQ(c.core.compute_threads, 0u);
       }},
      {"only step_timeout_ms", "remote_algorithm: {step_timeout_ms: 20000}\n",
       [](const Config& c) { EXPECT_EQ(c.remote_algorithm, (RemoteAlgorithmConfig{5000, 30000, 20000})); }},
      {"second mapping wins whole",
       "remote_algorithm: {call_timeout_ms: 1}\nremote_algorithm: {step_timeout_ms: 2}\n",
       [](const Config& c) { EXPECT_EQ(c.remote_algorithm, (RemoteAlgorithmConfig{5000, 30000, 2})); }},
      {"misspelt section is skipped", "remote_algorithms: {call_timeout_ms: 1}\n",
       [](const Config& c) { EXPECT_EQ(c.remote_algorithm, RemoteAlgorithmConfig{}); }},
      {"plug-in validation deadline", "plugins: {validation_timeout_ms: 1500}\n",
       [](const Config& c) { EXPECT_EQ(c.plugins, PluginsConfig{1500}); }},
      {"list form of a section", "remote_algorithm: [1]\n",
       [](const Config& c) { EXPECT_EQ(c.remote_algorithm, (RemoteAlgorithmConfig{1, 30000, 10000})); }},
      {"duplicate client ids", "auth: {client_ids: [a, b, a], region: ' eu-west-1 ', jwks_refresh_seconds: 0}\n",
       [](const Config& c) {
         // The ids are held in a set, so the list a, b, a is accepted and the repeat disappears
         // without an error.
         EXPECT_EQ(c.auth.client_ids, (std::set<std::string>{"a", "b"}));
         EXPECT_EQ(c.auth.region, " eu-west-1 ");  // kept as written
         // A written 0 is kept as 0. It is not taken as unset, which would give the default of
         // 900.
         EXPECT_EQ(c.auth.jwks_refresh_seconds, 0u);
       }},
      {"issuer base address", "auth: {issuer_base_url: 'http://127.0.0.1:9000'}\n",
       [](const Config& c) { EXPECT_EQ(c.auth.issuer_base_url, "http://127.0.0.1:9000"); }},
      {"endpoint as a pair", "server: {hosts: [['::1', 9000]]}\n",
       [](const Config& c) {
         // A two-element list is host then port. The address is quoted in the YAML so that its
         // colons are read as text.
         EXPECT_EQ(c.server.hosts, (std::vector<Endpoint>{{"::1", 9000}}));
         // Giving hosts leaves the other key of the same section alone, so the three default
         // origins remain.
         EXPECT_EQ(c.server.allowed_origins.size(), 3u);
       }},
      {"empty hosts read", "server: {hosts: [], allowed_origins: []}\n",
       [](const Config& c) {
         EXPECT_TRUE(c.server.hosts.empty());
         EXPECT_TRUE(c.server.allowed_origins.empty());
       }},
      {"u64 range", "remote_algorithm: {connect_timeout_ms: 18446744073709551615}\n",
       [](const Config& c) { EXPECT_EQ(c.remote_algorithm.connect_timeout_ms, 18446744073709551615u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(loaded(std::string(kLogging) + c.yaml));
  }
}

TEST_F(ConfigTest, LoggingSectionForms) {
  struct Case { std::string_view yaml; LoggerConfig want; };
  // A mode is either a bare name or a mapping from the name to null. With two names in the mapping
  // the later one counts, so file followed by aws_json gives aws_json. The list form needs only
  // mode and level, because directory and max_files are optional, and a null for either of those
  // is the same as leaving it out.
  const Case cases[] = {
      {"logging: {mode: file, level: debug}", {LogMode::file, LogLevel::debug, std::nullopt, std::nullopt}},
      {"logging: {mode: {file: null}, level: warn}", {LogMode::file, LogLevel::warn, std::nullopt, std::nullopt}},
      {"logging: {mode: {file: null, aws_json: null}, level: warn}",
       {LogMode::aws_json, LogLevel::warn, std::nullopt, std::nullopt}},
      {"logging: [file, info]", {LogMode::file, LogLevel::info, std::nullopt, std::nullopt}},
      {"logging: {mode: file, level: trace, directory: ./logs, max_files: 3}",
       {LogMode::file, LogLevel::trace, std::filesystem::path("./logs"), 3}},
      {"logging: {mode: file, level: error, directory: null, max_files: null}",
       {LogMode::file, LogLevel::error, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // No kLogging prefix here, since each case supplies the logging section itself.
    EXPECT_EQ(loaded(c.yaml).logging, c.want);
  }
}

// Pins the complete error text, so any change in wording, key path or layer name shows up here.
// Key paths from the file start with default and keep lower case, while those from variables are
// upper case and have no such prefix.
TEST_F(ConfigTest, ReadingErrorsNameTheKeyPathAndTheLayer) {
  // Built at run time because the message contains the full path of this test's file.
  const std::string in_file = " in " + file().string() + " YAML file";
  const std::string in_env = " in `QUARVELLINE_ENGINE_` environment variable(s)";
  struct Case {
    std::string yaml;
    Environment::Variables vars;
    std::string want;
  };
  // With no logging in any layer the message has neither key path nor layer, as there is no place
  // to point to. A number of the wrong sign or size is an invalid value, while a different kind is
  // an invalid type: -1 is the former, and a quoted 900 the latter. 18446744073709551616 is one
  // more than the largest u64, so it arrives as a float and is reported as one. List positions
  // count from zero, so the 7 in [a, 7] is client_ids.1.
  const Case cases[] = {
      {"", {}, "missing field `logging`"},
      {"{}", {}, "missing field `logging`"},
      {"server: {}\ncore: {}\n", {}, "missing field `logging`"},
      {"logging: {level: info}", {}, "missing field `mode` for key \"default.logging\"" + in_file},
      {"logging: {}", {}, "missing field `mode` for key \"default.logging\"" + in_file},
      {"logging: {mode: file}", {}, "missing field `level` for key \"default.logging\"" + in_file},
      {"logging: {mode: console, level: info}", {},
       "unknown variant: found `console`, expected `one of `terminal`, `aws_json`, `file`` for key "
       "\"default.logging.mode\"" + in_file},
      {"logging: {mode: file, level: INFO}", {},
       "unknown variant: found `INFO`, expected `one of `error`, `warn`, `info`, `debug`, `trace`` for key "
       "\"default.logging.level\"" + in_file},
      {"logging: {mode: {console: null}, level: info}", {},
       "unknown variant: found `console`, expected `one of `terminal`, `aws_json`, `file`` for key "
       "\"default.logging.mode.console\"" + in_file},
      {"logging: {mode: {file: 1}, level: info}", {},
       "invalid type: found unsigned int `1`, expected unit for key \"default.logging.mode.file\"" + in_file},
      {"logging: {mode: {}, level: info}", {},
       "invalid type: found map, expected enum for key \"default.logging.mode\"" + in_file},
      {"logging: {mode: 1, level: info}", {},
       "invalid type: found unsigned int `1`, expected enum LogMode for key \"default.logging.mode\"" + in_file},
      {"logging: {mode: true, level: info}", {},
       "invalid type: found bool true, expected enum LogMode for key \"default.logging.mode\"" + in_file},
      {"logging: [file]", {},
       "invalid length 1, expected struct LoggerConfig with 4 elements for key \"default.logging\"" + in_file},
      {"logging: []", {},
       "invalid length 0, expected struct LoggerConfig with 4 elements for key \"default.logging\"" + in_file},
      {"logging: {mode: file, level: info, max_files: -1}", {},
       "invalid value signed int `-1`, expected usize for key \"default.logging.max_files\"" + in_file},
      {"logging: {mode: file, level: info, directory: 5}", {},
       "invalid type: found unsigned int `5`, expected path string for key \"default.logging.directory\"" + in_file},
      {std::string(kLogging) + "core: null", {},
       "invalid type: found unit, expected struct CoreConfig for key \"default.core\"" + in_file},
      {std::string(kLogging) + "core: 5\nserver: 5\n", {},
       "invalid type: found unsigned int `5`, expected struct CoreConfig for key \"default.core\"" + in_file},
      {std::string(kLogging) + "data_plane: {}", {},
       "missing field `base_url` for key \"default.data_plane\"" + in_file},
      {std::string(kLogging) + "live_feed: {stream_base_url: 'ws://127.0.0.1:1'}", {},
       "missing field `rest_base_url` for key \"default.live_feed\"" + in_file},
      {std::string(kLogging) + "data_plane: []", {},
       "invalid length 0, expected struct DataPlaneConfig with 1 element for key \"default.data_plane\"" + in_file},
      {std::string(kLogging) + "auth: {client_ids: 'a,b'}", {},
       "invalid type: found string \"a,b\", expected a sequence for key \"default.auth.client_ids\"" + in_file},
      {std::string(kLogging) + "auth: {client_ids: null}", {},
       "invalid type: found unit, expected a sequence for key \"default.auth.client_ids\"" + in_file},
      {std::string(kLogging) + "auth: {client_ids: [a, 7]}", {},
       "invalid type: found unsigned int `7`, expected a string for key \"default.auth.client_ids.1\"" + in_file},
      {std::string(kLogging) + "core: {compute_threads: -2}", {},
       "invalid value signed int `-2`, expected u64 for key \"default.core.compute_threads\"" + in_file},
      {std::string(kLogging) + "core: {blocking_threads: '4'}", {},
       "invalid type: found string \"4\", expected u64 for key \"default.core.blocking_threads\"" + in_file},
      {std::string(kLogging) + "auth: {jwks_refresh_seconds: -1}", {},
       "invalid value signed int `-1`, expected u64 for key \"default.auth.jwks_refresh_seconds\"" + in_file},
      {std::string(kLogging) + "auth: {jwks_refresh_seconds: 1.5}", {},
       "invalid type: found float `1.5`, expected u64 for key \"default.auth.jwks_refresh_seconds\"" + in_file},
      {std::string(kLogging) + "auth: {jwks_refresh_seconds: 1.5e-7}", {},
       "invalid type: found float `0.00000015`, expected u64 for key \"default.auth.jwks_refresh_seconds\"" + in_file},
      {std::string(kLogging) + "auth: {jwks_refresh_seconds: -0.0}", {},
       "invalid type: found float `-0`, expected u64 for key \"default.auth.jwks_refresh_seconds\"" + in_file},
      {std::string(kLogging) + "auth: {jwks_refresh_seconds: '900'}", {},
       "invalid type: found string \"900\", expected u64 for key \"default.auth.jwks_refresh_seconds\"" + in_file},
      {std::string(kLogging) + "remote_algorithm: {call_timeout_ms: 18446744073709551616}", {},
       "invalid type: found float `18446744073709552000`, expected u64 for key "
       "\"default.remote_algorithm.call_timeout_ms\"" + in_file},
      {std::string(kLogging) + "server: {hosts: [{port: 1}]}", {},
       "missing field `host` for key \"default.server.hosts.0\"" + in_file},
      {std::string(kLogging) + "server: {hosts: [{}]}", {},
       "missing field `host` for key \"default.server.hosts.0\"" + in_file},
      {std::string(kLogging) + "server: {hosts: [[127.0.0.1]]}", {},
       "invalid length 1, expected struct Endpoint with 2 elements for key \"default.server.hosts.0\"" + in_file},
      {std::string(kLogging) + "server: {hosts: [{host: 127.0.0.1, port: '80'}]}", {},
       "invalid type: found string \"80\", expected u16 for key \"default.server.hosts.0.port\"" + in_file},
      {std::string(kLogging) + "server: {hosts: null}", {},
       "invalid type: found unit, expected a sequence for key \"default.server.hosts\"" + in_file},
      // From the environment: upper-case key paths and the environment layer.
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_REMOTE_ALGORITHM__CALL_TIMEOUT_MS", "\"5000\""}},
       "invalid type: found string \"5000\", expected u64 for key \"REMOTE_ALGORITHM.CALL_TIMEOUT_MS\"" + in_env},
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_AUTH__JWKS_REFRESH_SECONDS", "-1"}},
       "invalid value signed int `-1`, expected u64 for key \"AUTH.JWKS_REFRESH_SECONDS\"" + in_env},
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_SERVER__HOSTS", "[{host = \"127.0.0.1\", port = 65536}]"}},
       "invalid value unsigned int `65536`, expected u16 for key \"SERVER.HOSTS.0.PORT\"" + in_env},
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_REMOTE_ALGORITHM__STEP_TIMEOUT_MS", "1.5"}},
       "invalid type: found float `1.5`, expected u64 for key \"REMOTE_ALGORITHM.STEP_TIMEOUT_MS\"" + in_env},
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_AUTH__REGION", "true"}},
       "invalid type: found bool true, expected a string for key \"AUTH.REGION\"" + in_env},
      {std::string(kLogging), {{"QUARVELLINE_ENGINE_LOGGING__MODE", "console"}},
       "unknown variant: found `console`, expected `one of `terminal`, `aws_json`, `file`` for key "
       "\"LOGGING.MODE\"" + in_env},
      {"", {{"QUARVELLINE_ENGINE_LOGGING", "{mode = file}"}},
       "missing field `level` for key \"LOGGING\"" + in_env},
      {"logging: {mode: file, level: info, directory: 'x'}", {{"QUARVELLINE_ENGINE_LOGGING__DIRECTORY", "'x'"}},
       "(loaded)"},  // a quoted character is a one-character text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The variables are passed per case, so nothing set by one case can reach the next.
    EXPECT_EQ(parse_error(c.yaml, c.vars), c.want);
  }
}

TEST_F(ConfigTest, EnvironmentValuesTakeTheirKinds) {
  // After the prefix, a double underscore steps into a section and a single one is part of the
  // name: REMOTE_ALGORITHM__CALL_TIMEOUT_MS is call_timeout_ms inside remote_algorithm. The prefix
  // matches in either case, as the lower-case user_pool_id entry shows. A name with an empty part,
  // such as A____B, or with nothing after the prefix is skipped without an error.
  Config config = loaded(kLogging, {{"QUARVELLINE_ENGINE_REMOTE_ALGORITHM__CALL_TIMEOUT_MS", "5000"},
                                    {"QUARVELLINE_ENGINE_AUTH__REGION", "eu-west-1"},
                                    {"quarvelline_engine_auth__user_pool_id", "\"true\""},
                                    {"QUARVELLINE_ENGINE_AUTH__CLIENT_IDS", "[alpha, beta]"},
                                    {"QUARVELLINE_ENGINE_SERVER__HOSTS", "[{host=127.0.0.1, port=9000}]"},
                                    {"QUARVELLINE_ENGINE_REMOTE_ALGORITHM", "[1]"},
                                    {"QUARVELLINE_ENGINE_A____B", "ignored"},
                                    {"QUARVELLINE_ENGINE_", "ignored"}});
  // A list given for a whole section replaces the table of the earlier variable.
  EXPECT_EQ(config.remote_algorithm, (RemoteAlgorithmConfig{1, 30000, 10000}));
  // Text that is not a number, boolean, list or table is taken as a plain string, so quotes are
  // not needed here.
  EXPECT_EQ(config.auth.region, "eu-west-1");
  // The quotes inside the value make it a string. An unquoted true would be a boolean, which a
  // text field rejects.
  EXPECT_EQ(config.auth.user_pool_id, "true");
  EXPECT_EQ(config.auth.client_ids, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(config.server.hosts, (std::vector<Endpoint>{{"127.0.0.1", 9000}}));

  // A table in the environment adds to and overrides the file's table; a list replaces the list.
  config = loaded(std::string(kLogging) + "auth: {region: r, user_pool_id: p, client_ids: [a, b]}\n",
                  {{"QUARVELLINE_ENGINE_AUTH", "{region = s}"}, {"QUARVELLINE_ENGINE_AUTH__CLIENT_IDS", "[c]"}});
  // The table from the variable is merged key by key: region changes from r to s, while
  // user_pool_id keeps p from the file.
  EXPECT_EQ(config.auth.region, "s");
  EXPECT_EQ(config.auth.user_pool_id, "p");
  // Lists are not joined: the result is c alone, not a, b and c.
  EXPECT_EQ(config.auth.client_ids, (std::set<std::string>{"c"}));
}

TEST_F(ConfigTest, EnvironmentOverInstalledPortOverFile) {
  const std::string file_hosts = std::string(kLogging) + "server: {hosts: [{host: 127.0.0.2, port: 7000}]}\n";
  struct Case {
    std::string_view name;
    std::string yaml;
    // Empty means that no port setting is written, which is different from a setting with empty
    // text.
    std::optional<std::string_view> port;
    Environment::Variables vars;
    std::vector<Endpoint> hosts;
    std::optional<InstalledPort> installed;
  };
  // The second member of InstalledPort tells whether the file gave a hosts key, even an empty
  // list. The record stays in the config when a variable overrides the hosts: with 9000 stored and
  // [::1]:9100 from the environment, the server gets 9100 and installed_port still reads 9000,
  // true.
  const Case cases[] = {
      {"file only", file_hosts, std::nullopt, {}, {{"127.0.0.2", 7000}}, std::nullopt},
      {"installed port replaces the file's hosts", file_hosts, "9000", {}, {{"127.0.0.1", 9000}},
       InstalledPort{9000, true}},
      {"installed port without file hosts", std::string(kLogging), "9000", {}, {{"127.0.0.1", 9000}},
       InstalledPort{9000, false}},
      {"file hosts empty list still count", std::string(kLogging) + "server: {hosts: []}\n", "9000", {},
       {{"127.0.0.1", 9000}}, InstalledPort{9000, true}},
      {"environment over installed port", file_hosts, "9000",
       {{"QUARVELLINE_ENGINE_SERVER__HOSTS", "[{host = \"::1\", port = 9100}]"}}, {{"::1", 9100}},
       InstalledPort{9000, true}},
      {"environment over file", file_hosts, std::nullopt,
       {{"QUARVELLINE_ENGINE_SERVER__HOSTS", "[[\"127.0.0.3\", 1]]"}}, {{"127.0.0.3", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder outlives each round of the loop. Without this, the 9000 stored for one case would
    // still be there for the last one, which expects no installed port.
    std::filesystem::remove_all(dir_ / "settings");
    if (c.port) write_port(*c.port);
    const Config config = loaded(c.yaml, c.vars);
    EXPECT_EQ(config.server.hosts, c.hosts);
    EXPECT_EQ(config.installed_port, c.installed);
  }
}

TEST_F(ConfigTest, InstalledPortTexts) {
  struct Case { std::string_view stored; std::optional<std::uint16_t> want; };
  // Surrounding white space and one leading plus are accepted, and the value must lie between 1
  // and 65535. So 65535 passes while 0 and 65536 fail, and the long run of nines is rejected
  // instead of wrapping round to some smaller number.
  const Case cases[] = {
      {"8080", 8080}, {" 8080 ", 8080}, {"+8080", 8080}, {"8080\n", 8080}, {"65535", 65535}, {"1", 1},
      {"0", std::nullopt}, {"65536", std::nullopt}, {"", std::nullopt}, {"80a", std::nullopt},
      {"+", std::nullopt}, {"-1", std::nullopt}, {"++80", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_port(c.stored);
    // Calls the port reader directly, so no config file is needed and the error has its own type,
    // without the prefix that load puts in front.
    auto port = read_installed_port(env());
    if (c.want) {
      // ASSERT leaves the whole test, not just this round, because reading the value of a failed
      // result would be invalid.
      ASSERT_TRUE(port.has_value()) << port.error().message();
      EXPECT_EQ(*port, c.want);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().kind(), InstalledPortError::Kind::InvalidPort);
      // The message repeats the stored text in quotes, so an empty setting is visible as a pair of
      // quotes with nothing between them.
      EXPECT_EQ(port.error().message(), fmt::format("{} is \"{}\", which is not a port number from 1 to 65535",
                                                    port_file().string(), c.stored));
    }
  }
}

// The steps share one folder and depend on their order: each sets up a single fault and removes it
// before the next. The first must run before any config file is written.
TEST_F(ConfigTest, LoadFailures) {
  // No file: the searched path is named.
  auto missing = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().file_error_kind(), ConfigError::FileErrorKind::not_found);
  EXPECT_EQ(missing.error().message(),
            "Configuration file error: No configuration file found. Searched: " + file().string());

  // Without ProgramData the search is under /var/lib.
  EXPECT_EQ(config_search_path(Environment()),
            std::vector<std::filesystem::path>{"/var/lib/QuarVelline/config.yaml"});

  // A stored port of 0.
  write_file(kLogging);
  // The config file is valid by now, so the stored port is the only thing that can fail the load.
  write_port("0");
  auto zero = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(zero.has_value());
  // A bad port has its own error kind, so a caller can tell a faulty installation from a faulty
  // config file.
  EXPECT_EQ(zero.error().kind(), ConfigError::Kind::Installation);
  EXPECT_EQ(zero.error().message(), "Installation error: " + port_file().string() +
                                        " is \"0\", which is not a port number from 1 to 65535");

  // A port setting that cannot be read.
  std::filesystem::remove(port_file());
  // A folder in place of the setting exists but cannot be read as a file, and this works without
  // depending on the permissions of the user running the test. The old file has to go first, as a
  // folder cannot be created over it.
  std::filesystem::create_directories(port_file());
  auto unreadable = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "Installation error: " + port_file().string() + " cannot be read: not a regular file");
  // Clears the port fault, so the remaining loads can fail only because of the config file.
  std::filesystem::remove_all(dir_ / "settings");

  // A folder named config.yaml is found and then fails to read.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file());
  auto folder = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(folder.has_value());
  // The search accepts whatever carries the name, so the failure comes from reading and is
  // invalid_data, not not_found.
  EXPECT_EQ(folder.error().file_error_kind(), ConfigError::FileErrorKind::invalid_data);
  EXPECT_TRUE(folder.error().message().starts_with("Configuration file error: Failed to parse configuration: "))
      << folder.error().message();
  // create_symlink fails when its path already exists, so the folder must be gone first.
  std::filesystem::remove_all(file());

  // A dangling link named config.yaml is an entry, so it is found; reading it then fails.
  std::filesystem::create_symlink(dir_ / "nowhere.yaml", file());
  auto dangling = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().file_error_kind(), ConfigError::FileErrorKind::invalid_data);
  // Left in place, the link would be followed by the next write_file, which would create
  // nowhere.yaml instead of a regular config.yaml.
  std::filesystem::remove(file());

  // Malformed YAML names the file.
  write_file("logging: [\n");
  auto malformed = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(malformed.has_value());
  // Looks only for the file's path and layer name, leaving the parser's own description of the
  // fault free to change.
  EXPECT_NE(malformed.error().message().find(file().string() + " YAML file"), std::string::npos)
      << malformed.error().message();
}

// The file is read through the file system the entry hands in: a read it fails is a clear
// error naming the file.
TEST_F(ConfigTest, TheFileIsReadThroughTheGivenFileSystem) {
  using Op = files::FaultyFileSystem::Op;
  // A document that loads normally, so a failure below can come only from the injected fault.
  write_file(kLogging);
  struct Case {
    const char* name;
    Op op;
    // The errno value to inject. Its system text ends the expected message, so EACCES must show up
    // as Permission denied.
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"open", Op::open, EACCES, "Failed to open " + file().string() + ": Permission denied"},
      {"read", Op::read, EIO, "Failed to read " + file().string() + ": Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case starts with no planned faults and a call count of zero, which
    // the count check at the end relies on.
    files::FaultyFileSystem failing{files::real_file_system()};
    failing.fail(c.op, 1, c.code);
    auto config = Config::load(failing, env());
    ASSERT_FALSE(config.has_value());
    // Even a file that cannot be opened is reported as invalid_data. The search had already found
    // it, so it does not count as missing.
    EXPECT_EQ(config.error().file_error_kind(), ConfigError::FileErrorKind::invalid_data);
    EXPECT_EQ(config.error().message(), "Configuration file error: Failed to parse configuration: " + c.says);
    // A single call shows that the failed operation is not tried again.
    EXPECT_EQ(failing.calls(c.op), 1U);
  }
}

TEST_F(ConfigTest, DamagedAndOversizedFilesFailCleanly) {
  // Larger than the 16 MiB cap: refused before it is parsed.
  write_file(std::string(kLogging) + "# " + std::string(std::size_t{17} << 20, 'x') + "\n");
  auto big = Config::load(files::real_file_system(), env());
  ASSERT_FALSE(big.has_value());
  // The text is 17 MiB, or 17825792 bytes, against a cap of 16777216. Almost all of it is one YAML
  // comment after a valid section, so size is the only reason to refuse it.
  EXPECT_NE(big.error().message().find("file is larger than 16777216 bytes"), std::string::npos)
      << big.error().message().substr(0, 200);

  // Every one-byte change and every truncation of a full document either loads or fails with
  // a message; nothing else happens.
  const std::string full =
      "logging: {mode: file, level: debug, directory: /tmp/x, max_files: 3}\n"
      "server:\n  hosts:\n    - {host: 127.0.0.1, port: 8080}\n    - [\"::1\", 8081]\n"
      "  allowed_origins: [\"http://localhost:3000\"]\n"
      "auth: {region: eu-west-1, user_pool_id: p_1, client_ids: [a, b], jwks_refresh_seconds: 60}\n"
      "data_plane: {base_url: 'https://d.example'}\nremote_algorithm: [1, 2, 3]\n"
      "core: {storage_dir: /s}\nprovider: {catalog_dir: /c}\n";
  // Mostly characters with a meaning in YAML, plus a zero byte and 0xff, which never occurs in
  // valid UTF-8. There are 25, so the loop runs 25 variants for each byte of the document.
  const char replacements[] = {'\0', '\xff', '[', ']', '{', '}', ':', '-', '&', '*', '!', '|', '>', '\'', '"',
                               '#', '%', '@', '`', '\t', '\n', ' ', ',', '?', '0'};
  // In memory, through the same reader the load uses.
  const auto outcome = [&](std::string_view text) -> std::string {
    // Skipping the disk keeps thousands of variants quick. A reader failure and a later section
    // failure both come back as their message.
    auto document = read_yaml(text);
    if (!document) return document.error().message();
    auto config = from_document(*document, "config.yaml", env());
    return config ? "(loaded)" : config.error().message();
  };
  // The unchanged document must load. Otherwise the variants would fail for a reason unrelated to
  // the changed byte.
  ASSERT_EQ(outcome(full), "(loaded)");
  std::size_t failures = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    for (const char r : replacements) {
      // A fresh copy each time, so a variant differs from the original in at most one byte. Where
      // the replacement equals the byte already there, the text is unchanged and loads.
      std::string mutated = full;
      mutated[i] = r;
      const std::string result = outcome(mutated);
      // A failure with an empty message is caught here, because success always yields the loaded
      // marker.
      EXPECT_FALSE(result.empty());
      failures += result != "(loaded)";
    }
    // Covers lengths from zero up to one byte short of the full text. A cut may still load when
    // what remains is a complete document.
    EXPECT_FALSE(outcome(full.substr(0, i)).empty());
  }
  // Shows that some variants did reach the error paths. The exact number is not pinned, since it
  // depends on how the parser treats each character.
  EXPECT_GT(failures, 0u);
}

// Does not use the fixture, because only paths are compared and no folder is created. The
// Environment passed in decides each result, so two different ones in the same process give
// different folders.
TEST(ProgramDataTest, FoldersFollowTheVariableAtEachCall) {
  const Environment srv(Environment::Variables{{"ProgramData", "/srv/data"}});
  EXPECT_EQ(program_data_dir(srv), "/srv/data/QuarVelline");
  EXPECT_EQ(default_storage_dir(srv), "/srv/data/QuarVelline/storage");
  EXPECT_EQ(default_catalog_dir(srv), "/srv/data/QuarVelline/data");
  EXPECT_EQ(default_log_dir(srv), "/srv/data/QuarVelline/logs");
  // Without ProgramData the base falls back to /var/lib, the same root the config file search
  // uses.
  EXPECT_EQ(program_data_dir(Environment()), "/var/lib/QuarVelline");
}

}  // namespace
}  // namespace qv::engine::core::config

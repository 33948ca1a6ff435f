/*
 * Loads small plug-in libraries through PluginLibrary and checks what the host makes of them: load
 * errors, manifest parsing, calls into an instance, log events and unloading. A test loads a
 * variant, drives it through the library object, and uses a Probe on the same path to script
 * replies and read back what the plug-in was handed. Both sides see the same static data in the
 * plug-in, so a forced status or a call count belongs to the mapped library and not to one
 * instance. The log tests also replace the installed log sink and switch logging off again as
 * their last step.
 */
#include "quarvelline/engine/quant/algorithm/plugin/library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "support/test_plugins.h"

namespace qv::engine::quant::algorithm::plugin {
namespace {

using testing::Probe;
using testing::variant;

// Built from iterators, so zero bytes inside a reply are kept rather than ending the text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The process id keeps test processes that run side by side apart. The directory is emptied first
// because an assertion that stops a test early skips the removal at its end, and a later process
// may get the same id.
std::filesystem::path scratch(std::string_view name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qv_plugin_library_" + std::to_string(::getpid()) + "_" + std::string(name));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(PluginLibraryTest, EachVariantLoadsOrFailsWithItsError) {
  const auto dir = scratch("variants");
  const auto garbage = dir / "not_a_library.so";
  std::ofstream(garbage) << std::string(256, 'x');  // long enough to be judged by its header
  // The name is compared only for cases that load; a failing case leaves it empty.
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> error;  // none: loads
    std::string name = {};
  };
  // The messages embed the full path of the library, which depends on the build, so the expected
  // texts are put together at run time.
  const auto p = [](std::string_view v) { return variant(v).string(); };
  // An empty name in the manifest makes the library go by libvariant_empty_name instead. The 8292
  // comes from the lying variant adding 100 to the 8192 bytes it was offered. The last path is
  // built with an explicit length of 8 because a plain literal would end at its zero byte; it has
  // to be turned down as a whole, not cut to "lib".
  const Case cases[] = {
      {variant("good"), std::nullopt, "variant"},
      {variant("empty_name"), std::nullopt, "libvariant_empty_name"},
      {variant("big_manifest"), std::nullopt, "variant"},
      {variant("abi3"), p("abi3") + " was built against ABI version 3, but this engine speaks 2"},
      {variant("no_free"), p("no_free") + " does not export qv_instance_free"},
      {variant("no_algorithms"), p("no_algorithms") + " publishes no algorithms"},
      {variant("twice"), "the manifest of " + p("twice") +
                             " could not be read: it publishes the algorithm id c0ffee00-0000-4000-8000-000000000001 "
                             "more than once"},
      {variant("manifest_lies"),
       "the manifest of " + p("manifest_lies") + " could not be read: qv_manifest reported 8292 bytes in a buffer of 8192"},
      {garbage, "could not load " + garbage.string() + ": dlopen failed: " + garbage.string() +
                    ": invalid ELF header"},
      {dir / "missing.so", "could not load " + (dir / "missing.so").string() + ": dlopen failed: " +
                               (dir / "missing.so").string() + ": cannot open shared object file: No such file or directory"},
      {std::filesystem::path(std::string("lib\0x.so", 8)), "could not load " + std::string("lib\0x.so", 8) +
                                                               ": interior zero element in parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto library = PluginLibrary::load(c.path);
    if (c.error) {
      ASSERT_FALSE(library);
      EXPECT_EQ(library.error().message(), *c.error);
      EXPECT_FALSE(Probe::loaded(c.path)) << "a failed load leaves nothing mapped";
      continue;
    }
    ASSERT_TRUE(library) << library.error().message();
    EXPECT_EQ((*library)->name(), c.name);
    EXPECT_EQ((*library)->sdk_version(), "test-1");
    EXPECT_EQ((*library)->abi_version(), 2u);
    ASSERT_EQ((*library)->algorithms().size(), 1u);
    EXPECT_EQ((*library)->algorithms()[0].id.to_string(), "c0ffee00-0000-4000-8000-000000000001");
    EXPECT_EQ((*library)->algorithms()[0].name, "Scripted");
    EXPECT_TRUE(Probe::loaded(c.path));
    // The manifest is 20000 bytes long, so the first try with 8192 is answered with "too small"
    // and the needed length, and the second try uses that length. Slot 2 still holds its initial
    // zero, which shows there was no further call. The probe ends with this block, before the
    // unload check below.
    if (c.path == variant("big_manifest")) {
      Probe probe(c.path);
      EXPECT_EQ(probe.manifest_capacity(0), 8192u);
      EXPECT_EQ(probe.manifest_capacity(1), 20000u);  // exactly what it asked for
      EXPECT_EQ(probe.manifest_capacity(2), 0u);      // and no third call
    }
    // The result wraps a shared pointer, so this drops the pointer held inside it, not the result
    // itself.
    library->reset();
    EXPECT_FALSE(Probe::loaded(c.path)) << "the last holder unloads it";
  }
  std::filesystem::remove_all(dir);
}

TEST(PluginLibraryTest, ManifestReadsItsKeysStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a fragment of the reader's text
  };
  const std::string algorithm =
      R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"A","description":"","category":[],"parameter_schema":null})";
  // The accepted text shows what is tolerated: white space around the object, an unknown key, a
  // missing name (read as empty) and a null schema. A repeated key fails even though both values
  // agree, and 4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {R"( {"abi_version":2,"sdk_version":"1","algorithms":[)" + algorithm + R"(],"extra":[1,{"x":2}]} )", std::nullopt},
      {R"({"name":"n","sdk_version":"1","algorithms":[]})", "missing field `abi_version`"},
      {R"({"abi_version":2,"abi_version":2,"sdk_version":"1","algorithms":[]})", "duplicate field `abi_version`"},
      {R"({"abi_version":4294967296,"sdk_version":"1","algorithms":[]})", "4294967296"},
      {R"({"abi_version":2,"sdk_version":"1","algorithms":[]} x)", "trailing characters"},
      {R"({"abi_version":2,"sdk_version":"1","algorithms":[{"id":"nope"}]})", "UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = Manifest::from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(manifest) << manifest.error().message();
      EXPECT_EQ(manifest->name, "");
      EXPECT_EQ(manifest->algorithms.size(), 1u);
      continue;
    }
    ASSERT_FALSE(manifest);
    // Only a fragment is looked for, so the reader may word the rest of its message freely.
    EXPECT_NE(manifest.error().message().find(*c.error), std::string::npos) << manifest.error().message();
  }
}

class PluginCallTest : public ::testing::Test {
 protected:
  // Returns null when loading fails, so each caller has to assert on the result before using it.
  // The check here is an EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::shared_ptr<PluginLibrary> load(std::string_view name) {
    auto library = PluginLibrary::load(variant(name));
    EXPECT_TRUE(library) << library.error().message();
    return library ? *library : nullptr;
  }
  // The variants used with this fixture publish exactly one algorithm, so index 0 is the one to
  // create instances of.
  const sdk::quant::algorithm::Definition& definition(const PluginLibrary& library) { return library.algorithms()[0]; }
};

TEST_F(PluginCallTest, InstancesGetTheirIdSortedParametersAndSeed) {
  auto library = load("good");
  ASSERT_TRUE(library);
  Probe probe(variant("good"));
  struct Case {
    std::optional<json::Value> parameters;
    std::string sent;
  };
  // No parameters and a JSON null are different things to the plug-in: zero bytes against the four
  // bytes "null". The third case has its keys out of order at both levels, and they arrive sorted
  // at both, while the array keeps its order.
  const Case cases[] = {
      {std::nullopt, ""},
      {json::Value(nullptr), "null"},
      {*json::parse_value(R"({"b": 1, "a": [true, 2.5], "c": {"z": 1, "y": "t"}})"), R"({"a":[true,2.5],"b":1,"c":{"y":"t","z":1}})"},
  };
  // Raised before each creation, so the cases send 41, 42 and 43 and a value left over from the
  // previous case would be noticed.
  std::uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto instance = library->new_instance(definition(*library), c.parameters, ++seed);
    ASSERT_TRUE(instance) << instance.error().message();
    EXPECT_EQ(probe.last_params(), c.sent);
    EXPECT_EQ(probe.last_seed(), seed);
    library->release_instance(*instance, "Scripted");
  }
  EXPECT_EQ(probe.live_instances(), 0);

  sdk::quant::algorithm::Definition other = definition(*library);
  // This id ends in 02 while the plug-in accepts only the one ending in 01. The refusal comes from
  // the plug-in, so the host passes on a definition the library never published without stopping
  // it.
  other.id = sdk::quant::algorithm::AlgorithmId::from_literal("c0ffee00-0000-4000-8000-000000000002");
  auto refused = library->new_instance(other, std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Scripted: the plugin refused: ");  // no reply buffer at creation
  // Method index 0 stands for qv_instance_new in the script. A forced status there is returned
  // before the id is compared, so the valid definition fails too.
  probe.set_status(0, QV_STATUS_PANICKED);
  EXPECT_EQ(library->new_instance(definition(*library), std::nullopt, 0).error().message(),
            "Scripted: the plugin panicked during qv_instance_new");
  // A status without a meaning of its own is reported by its number.
  probe.set_status(0, -9);
  EXPECT_EQ(library->new_instance(definition(*library), std::nullopt, 0).error().message(),
            "Scripted: qv_instance_new failed with status -9");
}

TEST_F(PluginCallTest, CallsRetryOnceAndTurnStatusesIntoErrors) {
  {
    auto library = load("retry");
    ASSERT_TRUE(library);
    Probe probe(variant("retry"));
    void* instance = *library->new_instance(definition(*library), std::nullopt, 0);
    // This variant asks for 10000 bytes at every method. The first call offers 8192 and is told to
    // come back; the second offers 10000 and gets the 12 bytes of JSON padded with spaces to the
    // full length.
    auto reply = library->call(instance, PluginMethod::parameters, "Scripted", {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->size(), 10000u);
    EXPECT_EQ(text_of(*reply).substr(0, 12), R"({"window":3})");
    EXPECT_EQ(probe.capacity(QV_METHOD_PARAMETERS, 0), 8192u);
    EXPECT_EQ(probe.capacity(QV_METHOD_PARAMETERS, 1), 10000u);

    // With the last argument true, the plug-in answers "too small" whatever it is offered. The
    // host retries with 100 bytes, is asked again, and gives up with the status instead of
    // looping.
    probe.set_ask(QV_METHOD_SETUP, 100, true);  // asks again on the retry
    auto twice = library->call(instance, PluginMethod::setup, "Scripted", {});
    EXPECT_EQ(twice.error().message(), "Scripted: setup failed with status -1");
    EXPECT_EQ(probe.calls(QV_METHOD_SETUP), 2u);
    EXPECT_EQ(probe.capacity(QV_METHOD_SETUP, 1), 100u);  // exactly the length asked for, also when smaller

    probe.set_ask(QV_METHOD_STORE_STATE, QV_MAX_BUFFER_BYTES + 1, false);  // beyond the cap: no allocation, no retry
    auto huge = library->call(instance, PluginMethod::store_state, "Scripted", {});
    EXPECT_EQ(huge.error().message(), "Scripted: store_state failed with status -1");
    EXPECT_EQ(probe.calls(QV_METHOD_STORE_STATE), 1u);
    library->release_instance(instance, "Scripted");
  }
  struct Case {
    const char* variant;
    PluginMethod method;
    // The refuses and panics variants already force their statuses when they load, so 0 here
    // leaves them as they are.
    std::int32_t status;  // forced on the good variant when not 0
    std::string error;
  };
  const Case cases[] = {
      {"refuses", PluginMethod::validate, 0, "Scripted: the plugin refused: the window must be positive"},
      {"panics", PluginMethod::setup, 0, "Scripted: the plugin panicked during setup"},
      {"good", PluginMethod::parameters, -3, "Scripted: parameters failed with status -3"},
      {"good", PluginMethod::setup, QV_STATUS_UNKNOWN_METHOD, "Scripted: setup failed with status -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto library = load(c.variant);
    ASSERT_TRUE(library);
    Probe probe(variant(c.variant));
    void* instance = *library->new_instance(definition(*library), std::nullopt, 0);
    if (c.status != 0) probe.set_status(static_cast<std::uint32_t>(c.method), c.status);
    auto reply = library->call(instance, c.method, "Scripted", {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
    // A failed call leaves the instance usable.
    probe.set_status(static_cast<std::uint32_t>(c.method), 0);
    // Only the status was cleared. The refuses variant still replies with its refusal sentence,
    // but under an OK status that counts as an ordinary reply, since the bytes are not interpreted
    // at this level.
    EXPECT_TRUE(library->call(instance, c.method, "Scripted", {}));
    library->release_instance(instance, "Scripted");
    EXPECT_EQ(probe.live_instances(), 0);
  }
}

TEST_F(PluginCallTest, RepliesAreTakenUpToTheirLengthAndNeverPastTheBuffer) {
  auto library = load("good");
  ASSERT_TRUE(library);
  Probe probe(variant("good"));
  void* instance = *library->new_instance(definition(*library), std::nullopt, 0);
  const std::string input = "[1,2,3]";
  auto reply = library->call(instance, PluginMethod::parameters, "Scripted",
                             {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), R"({"window":3})");
  EXPECT_EQ(probe.last_input(QV_METHOD_PARAMETERS), input);
  // The plug-in copies its 12 real bytes and then reports 1000000. The host must cut the length to
  // the 8192 it allocated, or it would read past the end of its buffer.
  probe.set_lie(QV_METHOD_PARAMETERS, 1'000'000);  // claims more than the 8192 bytes it was given
  reply = library->call(instance, PluginMethod::parameters, "Scripted", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 8192u);
  probe.set_status(QV_METHOD_VALIDATE, QV_STATUS_REFUSED);
  probe.set_reply(QV_METHOD_VALIDATE, std::string_view("bad\x1b[31m\n\xff text"));
  auto refused = library->call(instance, PluginMethod::validate, "Scripted", {});
  // Text from a plug-in reaches the message with control characters spelled out: the escape byte
  // becomes \x1b, the line break becomes \n, and the byte 0xff, which is not valid UTF-8, becomes
  // the replacement character U+FFFD.
  EXPECT_EQ(refused.error().message(), "Scripted: the plugin refused: bad\\x1b[31m\\n\xef\xbf\xbd text");
  library->release_instance(instance, "Scripted");
}

TEST(PluginLogSinkTest, WritesEveryEventUnderAlgorithmWithItsTextsEscaped) {
  auto capture = std::make_shared<qv::log::CapturingSink>();
  // Trace is the lowest level in the table, so no case is filtered out before it can be compared.
  qv::log::install(capture, qv::log::Level::trace);
  auto library = PluginLibrary::load(variant("good"));
  ASSERT_TRUE(library);
  Probe probe(variant("good"));
  EXPECT_FALSE(probe.log(QV_LOG_INFO, "t", 1, "before")) << "no sink before it is installed";
  (*library)->install_log_sink();
  struct Case {
    std::uint32_t level;
    const char* target;
    std::uint64_t target_len;
    std::string message;
    qv::log::Level want;
    std::string line;
  };
  // Levels outside 1 to 5 fall to trace. A null target counts as empty even with a length of 5,
  // and a length of 0 wins over the text it points to. Backslashes are doubled, so an escaped line
  // break can be told from a typed one. The bytes c2 85 are the control character U+0085 and are
  // spelled out; the lone c3 starts a sequence that never finishes and is replaced.
  const Case cases[] = {
      {1, "strategy", 8, "boom", qv::log::Level::error, "strategy: boom"},
      {2, "strategy", 8, "careful", qv::log::Level::warn, "strategy: careful"},
      {3, "s", 1, "fine", qv::log::Level::info, "s: fine"},
      {4, "s", 1, "detail", qv::log::Level::debug, "s: detail"},
      {5, "s", 1, "fine print", qv::log::Level::trace, "s: fine print"},
      {0, "s", 1, "zero", qv::log::Level::trace, "s: zero"},
      {9, "s", 1, "nine", qv::log::Level::trace, "s: nine"},
      {3, nullptr, 5, "no target", qv::log::Level::info, ": no target"},
      {3, "ignored", 0, "empty target", qv::log::Level::info, ": empty target"},
      {3, "s", 1, "line one\nFAKE ENGINE LINE\r\t\x7f\\", qv::log::Level::info,
       "s: line one\\nFAKE ENGINE LINE\\r\\t\\x7f\\\\"},
      {3, "s", 1, "c1 \xc2\x85 and bad \xc3", qv::log::Level::info, "s: c1 \\u{85} and bad \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(probe.log(c.level, c.target, c.target_len, c.message));
    const auto lines = capture->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().target, "ALGORITHM");
    EXPECT_EQ(lines.back().level, c.want);
    EXPECT_EQ(lines.back().message, c.line);
  }
  // Comes before the locals are destroyed, so the line the library logs on closing is no longer
  // recorded.
  qv::log::install(capture, qv::log::Level::off);
}

TEST(PluginLogSinkTest, ThreadsOfTheLibraryMayLogAtOnce) {
  auto capture = std::make_shared<qv::log::CapturingSink>();
  qv::log::install(capture, qv::log::Level::info);
  auto library = PluginLibrary::load(variant("good"));
  ASSERT_TRUE(library);
  (*library)->install_log_sink();
  Probe probe(variant("good"));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The threads join when this block ends, so the lines are read only after the last one was
    // written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&probe, t] {
        const std::string target = "worker" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) probe.log(QV_LOG_INFO, target.c_str(), target.size(), "line " + std::to_string(i));
      });
    }
  }
  const auto lines = capture->lines();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const std::string prefix = "worker" + std::to_string(t) + ": line ";
    // The exact count catches both lost and doubled lines, and a line mixed from two threads would
    // spoil the prefix. The order between threads is left open.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message.starts_with(prefix); }), kLines);
  }
  qv::log::install(capture, qv::log::Level::off);
}

TEST(PluginUnloadTest, TheSinkIsWithdrawnBeforeUnloadingAndARefusalKeepsTheLibraryMapped) {
  auto capture = std::make_shared<qv::log::CapturingSink>();
  // The closing line is written at debug, so a higher level would hide it from the check below.
  qv::log::install(capture, qv::log::Level::debug);
  {
    auto library = PluginLibrary::load(variant("good"));
    ASSERT_TRUE(library);
    (*library)->install_log_sink();
    library->reset();
    EXPECT_FALSE(Probe::loaded(variant("good")));
    EXPECT_TRUE(capture->contains("ALGORITHM", qv::log::Level::debug, "closed; nothing holds it any more."));
  }
  {
    auto library = PluginLibrary::load(variant("refuses"));
    ASSERT_TRUE(library);
    EXPECT_TRUE((*library)->exports_log_sink());
    (*library)->install_log_sink();
    // Makes the plug-in answer 5 when the host passes a null sink, and keep the sink it has. The
    // library then stays mapped after this test, which is why the good variant cannot play this
    // part: other checks expect it to unload.
    Probe(variant("refuses")).set_withdraw_status(5);
    library->reset();
    EXPECT_TRUE(Probe::loaded(variant("refuses"))) << "its threads may still call the sink";
    EXPECT_TRUE(capture->contains("ALGORITHM", qv::log::Level::warn, "would not withdraw the log sink (status 5)"));
  }
  {
    // Without the sink installed there is nothing to withdraw.
    auto library = PluginLibrary::load(variant("panics"));
    ASSERT_TRUE(library);
    library->reset();
    EXPECT_FALSE(Probe::loaded(variant("panics")));
  }
  qv::log::install(capture, qv::log::Level::off);
}

}  // namespace
}  // namespace qv::engine::quant::algorithm::plugin

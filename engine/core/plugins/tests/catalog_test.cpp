/*
 * Runs a plug-in catalog against a scratch folder with real shared libraries and checks three
 * things after each operation: the catalog's entries and states, the algorithm factory, and the
 * files on disk. The tests share a path: a library is read for its report, installed from that
 * report, and loaded so that its algorithms appear in the factory. Opening a second catalog over
 * the same folder stands for a restart, usually with a fresh factory so that what it holds comes
 * from that opening alone. Time and ids come from a manual clock and a seeded generator, so
 * timestamps can be compared exactly.
 */
#include "quarvelline/engine/core/plugins/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/random.h"
#include "quarvelline/testing/scratch.h"

namespace qv::engine::core::plugins {
namespace {

namespace fs = std::filesystem;
using quant::algorithm::AlgorithmFactory;
using quant::algorithm::OrderSource;
using quant::algorithm::plugin::PluginLibrary;
using qv::testing::LogCapture;
using qv::testing::TempFolder;

// The id that the good, no_sink and no_fills libraries provide, which is why two of them loaded
// into one factory clash.
const AlgorithmId kScripted("c0ffee00-0000-4000-8000-000000000001");
const AlgorithmId kSecond("c0ffee00-0000-4000-8000-000000000002");
// The id of a built-in algorithm; the builtin_id library claims the same one.
const AlgorithmId kSmaCrossover("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05");

// QV_TEST_PLUGINS has to be defined by the build as the folder of the test libraries; "good"
// becomes libvariant_good.so inside it.
fs::path variant(std::string_view name) { return fs::path(QV_TEST_PLUGINS) / ("libvariant_" + std::string(name) + ".so"); }

// Reads in binary so that libraries compare byte for byte. A file that can't be opened gives an
// empty string, not an error, so compare against content known to be non-empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the validating child would report for a library, read here in the test's own process.
Validated report_of(const fs::path& library, std::string name = {}) {
  // Failure throws because the helper returns a value, and gtest's ASSERT macros work only in
  // functions returning void. The exception still fails the running test.
  auto loaded = PluginLibrary::load(library);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  // A given name replaces the one the library reports, which lets a test pretend that a library
  // calls itself something else without building another one.
  Validated report{name.empty() ? (*loaded)->name() : name, (*loaded)->abi_version(), (*loaded)->sdk_version(),
                   "x86_64-linux", (*loaded)->algorithms()};
  return report;
}

class CatalogTest : public ::testing::Test {
 protected:
  // The factory and the catalogs draw on the same clock and generator. Time stands still until a
  // test advances the clock.
  CatalogTest()
      : clock_(std::make_shared<ManualClock>(UtcMillis(std::chrono::milliseconds(1'767'225'600'000)))),
        random_(std::make_shared<SeededRandom>(7)),
        factory_(AlgorithmFactory::with_builtins(OrderSource(clock_, random_))) {}

  // Only the address of the file system is kept, so a file system passed in must outlive the
  // catalog built from these parts. Inside this function the parameter hides the namespace alias
  // of the same name.
  CatalogParts parts(files::FileSystem& fs = files::real_file_system()) {
    CatalogParts p;
    p.file_system = &fs;
    p.clock = clock_;
    p.random = random_;
    p.orders.emplace(clock_, random_);
    return p;
  }
  // May be called repeatedly in one test: each call reads what the previous catalog left in the
  // folder, but they share factory_, so definitions registered earlier can still be there.
  PluginCatalog open(files::FileSystem& fs = files::real_file_system()) {
    return PluginCatalog::open(dir_.path(), factory_, parts(fs));
  }
  fs::path root() const { return dir_.path() / "plugins"; }

  // Installs a copy of a test library (the build directory's file stays where it is).
  Uuid install(PluginCatalog& catalog, std::string_view variant_name, std::string name = {},
               std::optional<Uuid> replace = std::nullopt) {
    // With replace set, the library goes into that existing entry and the same id comes back. A
    // refused install throws, but a library that is stored and then fails to load still returns an
    // id, so check get_state as well.
    auto id = catalog.install(factory_, report_of(variant(variant_name), std::move(name)), variant(variant_name), true,
                              UploadedSource{}, replace);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }

  // Members are built in this order and destroyed in reverse: the factory needs the clock and
  // generator first, and the folder is deleted after the other members are gone.
  TempFolder dir_{"plugin_catalog"};
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SeededRandom> random_;
  AlgorithmFactory factory_;
};

TEST_F(CatalogTest, InstallLoadUnloadReloadAndRemove) {
  LogCapture log;
  PluginCatalog catalog = open();
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_FALSE(log.mentions("Plugins:")) << "an empty store says nothing about plug-ins";

  const Uuid id = install(catalog, "good");
  ASSERT_EQ(catalog.entries().size(), 1u);
  const PluginEntry entry = catalog.entries()[0];
  EXPECT_EQ(entry.name, "variant");
  EXPECT_EQ(entry.file, "variant-1.so");
  EXPECT_EQ(entry.generation, 1u);
  // The clock has not moved, so both times are the same instant.
  EXPECT_EQ(entry.added_at, entry.updated_at);
  EXPECT_EQ(catalog.get_state(id), PluginState::loaded());
  EXPECT_TRUE(factory_.is_available(kScripted));
  EXPECT_TRUE(log.has("ALGORITHM", log::Level::info, "variant: loaded, 1 algorithm(s)."));
  EXPECT_NE(slurp(root() / "catalog.json").find(id.to_string()), std::string::npos);

  // One operation with its expected error, if there is one, and the state and availability it must
  // leave behind.
  struct Step {
    std::string what;
    std::function<Status<PluginCatalogError>()> run;
    std::optional<PluginCatalogError::Kind> error;
    PluginState::Kind after;
    bool available;
  };
  // The order matters, since each step starts from the state the one before it left: unloading
  // twice gives NotLoaded only because the first unload worked. The last two steps leave the
  // plug-in loaded for the checks after the loop.
  const Step steps[] = {
      {"load a loaded one", [&] { return catalog.load_entry(id, factory_); }, PluginCatalogError::Kind::AlreadyLoaded,
       PluginState::Kind::Loaded, true},
      {"unload", [&] { return catalog.unload(id, factory_); }, std::nullopt, PluginState::Kind::Unloaded, false},
      {"unload again", [&] { return catalog.unload(id, factory_); }, PluginCatalogError::Kind::NotLoaded,
       PluginState::Kind::Unloaded, false},
      {"load", [&] { return catalog.load_entry(id, factory_); }, std::nullopt, PluginState::Kind::Loaded, true},
      {"reload a loaded one", [&] { return catalog.reload(id, factory_); }, std::nullopt, PluginState::Kind::Loaded, true},
      {"unknown id", [&] { return catalog.unload(random_->uuid_v4(), factory_); }, PluginCatalogError::Kind::NoSuchPlugin,
       PluginState::Kind::Loaded, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto done = s.run();
    if (s.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), *s.error);
    } else {
      EXPECT_TRUE(done) << done.error().message();
    }
    EXPECT_EQ(catalog.get_state(id).kind, s.after);
    EXPECT_EQ(factory_.is_available(kScripted), s.available);
    ASSERT_NE(factory_.definition(kScripted), nullptr) << "an unloaded plug-in's algorithms stay listed";
  }
  // The first unload succeeds because the table ended with the plug-in loaded; the second shows
  // that the message uses the entry's name, not its id.
  EXPECT_EQ(catalog.unload(id, factory_).has_value(), true);
  EXPECT_EQ(catalog.unload(id, factory_).error().message(), "variant is not loaded");

  // Opened again from disk: the same entry, loaded.
  {
    // The first catalog has the plug-in unloaded at this point, yet the new one loads it:
    // unloading is not remembered across a restart. The separate factory proves that opening
    // registered the algorithm.
    AlgorithmFactory other = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
    PluginCatalog again = PluginCatalog::open(dir_.path(), other, parts());
    ASSERT_EQ(again.entries(), catalog.entries());
    EXPECT_EQ(again.get_state(id), PluginState::loaded());
    EXPECT_TRUE(other.is_available(kScripted));
  }

  // Removal works on an unloaded plug-in and hands back the entry it took out. Unlike unloading,
  // it also drops the definitions and the folder on disk.
  auto removed = catalog.remove(id, factory_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->id, id);
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_EQ(factory_.definition(kScripted), nullptr) << "removing deletes its definitions";
  EXPECT_FALSE(fs::exists(root() / "variant"));
  EXPECT_EQ(catalog.remove(id, factory_).error().message(), "no such plugin: " + id.to_string());
}

// A library that takes the engine's log sink gets it; one that exports none is named at debug
// level, whether it is installed now or loaded again at the next start.
TEST_F(CatalogTest, ALibraryWithoutALogSinkIsNamedAtDebugLevel) {
  struct Case {
    std::string_view variant;
    bool named;
  };
  const Case cases[] = {{"good", false}, {"no_sink", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    TempFolder dir{"plugin_catalog_sink"};
    // The message names the stored copy, not the library in the build folder: entry name "variant"
    // at generation 1 gives variant/variant-1.so.
    const std::string line = (dir.path() / "plugins" / "variant" / "variant-1.so").string() +
                             ": no log sink; this plugin's events will not be recorded.";
    {
      LogCapture log;
      PluginCatalog catalog = PluginCatalog::open(dir.path(), factory_, parts());
      auto id = catalog.install(factory_, report_of(variant(c.variant)), variant(c.variant), true, UploadedSource{},
                                std::nullopt);
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(catalog.get_state(*id), PluginState::loaded());
      // One comparison covers both cases: the line must be there for no_sink and must be absent
      // for good.
      EXPECT_EQ(log.has("ALGORITHM", log::Level::debug, line), c.named);
      // Both libraries provide kScripted and both rounds use factory_, so without this removal the
      // second one would fail as already registered.
      auto removed = catalog.remove(*id, factory_);
      ASSERT_TRUE(removed) << removed.error().message();
    }
  }
  // Loaded again at a start.
  {
    PluginCatalog catalog = open();
    install(catalog, "no_sink");
  }
  // Capturing starts only after the install above, so the line found below can come only from
  // opening the catalog again.
  LogCapture log;
  AlgorithmFactory other = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
  PluginCatalog again = PluginCatalog::open(dir_.path(), other, parts());
  EXPECT_TRUE(log.has("ALGORITHM", log::Level::debug,
                      (root() / "variant" / "variant-1.so").string() +
                          ": no log sink; this plugin's events will not be recorded."));
  EXPECT_TRUE(other.is_available(kScripted));
}

TEST_F(CatalogTest, AReplacementKeepsIdNameAndAddedAtAndRaisesTheGeneration) {
  PluginCatalog catalog = open();
  const Uuid id = install(catalog, "good");
  // A copy, so the old values are still there to compare with after the replacement.
  const PluginEntry first = *catalog.find(id);
  // Without this step updated_at would equal added_at, and the test could not tell which of the
  // two a replacement changes.
  clock_->advance(std::chrono::hours(1));
  LogCapture log;
  // The report says "renamed" while the entry is called "variant", which is what triggers the
  // warning checked at the end.
  EXPECT_EQ(install(catalog, "second", "renamed", id), id);
  const PluginEntry second = *catalog.find(id);
  EXPECT_EQ(second.name, "variant");
  EXPECT_EQ(second.added_at, first.added_at);
  EXPECT_EQ(second.updated_at, first.updated_at + std::chrono::hours(1));
  EXPECT_EQ(second.generation, 2u);
  // The file name is made from the entry's name and its generation, so generation 2 of "variant"
  // is variant-2.so.
  EXPECT_EQ(second.file, "variant-2.so");
  EXPECT_EQ(catalog.get_state(id), PluginState::loaded());
  EXPECT_FALSE(factory_.definition(kScripted)) << "the old generation's algorithm is gone";
  EXPECT_TRUE(factory_.is_available(kSecond));
  EXPECT_TRUE(log.has("ALGORITHM", log::Level::warn,
                      "variant: the library now calls itself renamed; it stays filed under the name it was added with."));
}

TEST_F(CatalogTest, AStoredLibraryThatNoLongerMatchesItsDigestIsNotLoaded) {
  Uuid id;
  {
    // The inner scope closes this catalog before the file is altered, so the next opening is what
    // meets the change.
    PluginCatalog catalog = open();
    id = install(catalog, "good");
  }
  // Somebody changes the stored file behind the engine's back.
  const fs::path stored = root() / "variant" / "variant-1.so";
  // One extra byte at the end is enough to change the digest. The temporary stream is destroyed at
  // the end of the statement, so the byte is written before the catalog opens.
  std::ofstream(stored, std::ios::binary | std::ios::app) << '\0';
  AlgorithmFactory factory = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
  PluginCatalog catalog = PluginCatalog::open(dir_.path(), factory, parts());
  const PluginState state = catalog.get_state(id);
  ASSERT_EQ(state.kind, PluginState::Kind::Failed);
  // Only the beginning is compared because the digest that was found follows it.
  EXPECT_TRUE(state.reason.starts_with(stored.string() + " does not match the catalog's digest (expected " +
                                       catalog.find(id)->sha256 + ", found "))
      << state.reason;
  EXPECT_FALSE(factory.is_available(kScripted));
  EXPECT_NE(factory.definition(kScripted), nullptr) << "its algorithm stays listed";
  // Asking for the load by hand does not get around the digest check.
  EXPECT_EQ(catalog.load_entry(id, factory).error().kind(), PluginCatalogError::Kind::NotLoadable);
}

TEST_F(CatalogTest, AClashLeavesTheOtherPartysAlgorithmsIntact) {
  PluginCatalog catalog = open();
  // A built-in's id: the plug-in fails and the built-in keeps its definition and constructor.
  const auto builtin_name = factory_.definition(kSmaCrossover)->name;
  // find_clash only reports: it answers with a sentence naming the algorithm, its id and its
  // present provider, or with nothing when there is no clash.
  EXPECT_EQ(catalog.find_clash(factory_, report_of(variant("builtin_id")), std::nullopt),
            "Scripted (3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05) is already provided by SMA Crossover.");
  // Installing despite the clash still creates the entry. The refusal shows in its state, not as
  // an install error.
  const Uuid clasher = install(catalog, "builtin_id");
  EXPECT_EQ(catalog.get_state(clasher),
            PluginState::failed("algorithm with id 3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05 is already registered"));
  EXPECT_TRUE(factory_.is_available(kSmaCrossover));
  EXPECT_EQ(factory_.definition(kSmaCrossover)->name, builtin_name);
  ASSERT_TRUE(catalog.remove(clasher, factory_));
  EXPECT_TRUE(factory_.is_available(kSmaCrossover)) << "removing the clashing plug-in leaves the built-in";
  EXPECT_EQ(factory_.definition(kSmaCrossover)->name, builtin_name);

  // Another plug-in's id: the later entry fails; removing it leaves the first one working.
  const Uuid first = install(catalog, "good");
  // no_fills provides kScripted too, and the name passed here files it under "later" whatever the
  // library calls itself.
  const Uuid later = install(catalog, "no_fills", "later");
  EXPECT_EQ(catalog.get_state(first), PluginState::loaded());
  EXPECT_EQ(catalog.get_state(later),
            PluginState::failed("algorithm with id c0ffee00-0000-4000-8000-000000000001 is already registered"));
  // The last argument leaves that entry out of the check; otherwise the ids it has already
  // registered would count against its own replacement.
  EXPECT_EQ(catalog.find_clash(factory_, report_of(variant("good")), first), std::nullopt)
      << "a plug-in's own ids are no clash when it is replaced";
  ASSERT_TRUE(catalog.remove(later, factory_));
  EXPECT_TRUE(factory_.is_available(kScripted));
  ASSERT_TRUE(catalog.unload(first, factory_));
  EXPECT_NE(factory_.definition(kScripted), nullptr);

  // At start-up the entry later in the catalogue is the one that fails.
  const Uuid again = install(catalog, "retry", "again");
  AlgorithmFactory fresh = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
  PluginCatalog reopened = PluginCatalog::open(dir_.path(), fresh, parts());
  EXPECT_EQ(reopened.get_state(first), PluginState::loaded());
  EXPECT_EQ(reopened.get_state(again).kind, PluginState::Kind::Failed);
  EXPECT_TRUE(fresh.is_available(kScripted));
}

TEST_F(CatalogTest, FailedWritesChangeNothing) {
  // Declared before the catalog because the catalog holds its address. No fault is set yet, so the
  // first install goes through.
  files::FaultyFileSystem faulty(files::real_file_system());
  PluginCatalog catalog = open(faulty);
  const Uuid id = install(catalog, "good");
  const std::string on_disk = slurp(root() / "catalog.json");
  const PluginEntry before = *catalog.find(id);

  struct Case {
    std::string what;
    std::function<std::optional<PluginCatalogError>()> run;
  };
  // Each lambda reduces its own result type to an optional error, so that one loop can check all
  // three operations.
  const Case cases[] = {
      {"replacement", [&]() -> std::optional<PluginCatalogError> {
         auto r = catalog.install(factory_, report_of(variant("second")), variant("second"), true, UploadedSource{}, id);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"removal", [&]() -> std::optional<PluginCatalogError> {
         auto r = catalog.remove(id, factory_);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"link", [&]() -> std::optional<PluginCatalogError> {
         auto r = catalog.link("project", LinkedSource{"/p", "cargo build --release", "target/release/libp.so"});
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again in every round. All rounds use the same catalog, so each failed change must leave
    // it as it was for the next case to start from a sound state.
    faulty.fail(files::FaultyFileSystem::Op::rename, 1, ENOSPC);  // the catalogue's rename onto catalog.json
    auto error = c.run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PluginCatalogError::Kind::Store);
    // Comparing whole entries also covers the generation after a failed replacement and shows that
    // a failed link adds no entry.
    EXPECT_EQ(catalog.entries(), std::vector<PluginEntry>{before});
    EXPECT_EQ(catalog.get_state(id), PluginState::loaded()) << "it keeps its code";
    EXPECT_TRUE(factory_.is_available(kScripted));
    EXPECT_EQ(slurp(root() / "catalog.json"), on_disk);
  }
}

TEST_F(CatalogTest, LinkedEntriesAndTheirBuildStates) {
  PluginCatalog catalog = open();
  const Uuid uploaded = install(catalog, "good");
  const LinkedSource source{"/home/me/proj", "cargo build --release", "target/release/libmy_proj.so"};
  // The name is trimmed and lower-cased, so "  My-Proj " is stored as "my-proj". A space inside
  // the name is refused, as "a b" shows below.
  auto linked = catalog.link("  My-Proj ", source);
  ASSERT_TRUE(linked) << linked.error().message();
  const PluginEntry& entry = *catalog.find(*linked);
  EXPECT_EQ(entry.name, "my-proj");
  // Generation 0 with no file means that nothing has been installed yet; a first uploaded library
  // has generation 1.
  EXPECT_EQ(entry.generation, 0u);
  EXPECT_TRUE(entry.file.empty());
  // Linking puts the entry straight into the building state, so begin_build on it is refused until
  // end_build has been called.
  EXPECT_EQ(catalog.get_state(*linked), PluginState::building());
  EXPECT_EQ(catalog.link("a b", source).error().message(),
            "The name a b contains ' '; only letters, digits, '-' and '_' are allowed.");

  struct Case {
    std::string what;
    Uuid id;
    std::optional<PluginCatalogError::Kind> error;
  };
  const Case cases[] = {
      {"already building", *linked, PluginCatalogError::Kind::Building},
      {"uploaded", uploaded, PluginCatalogError::Kind::NotLinked},
      {"unknown", random_->uuid_v4(), PluginCatalogError::Kind::NoSuchPlugin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto begun = catalog.begin_build(c.id);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().kind(), *c.error);
  }
  EXPECT_EQ(catalog.load_entry(*linked, factory_).error().kind(), PluginCatalogError::Kind::Building);
  EXPECT_EQ(catalog.remove(*linked, factory_).error().kind(), PluginCatalogError::Kind::Building);

  catalog.end_build(*linked, std::string("the build ended with exit code: 1"));
  EXPECT_EQ(catalog.get_state(*linked), PluginState::failed("the build ended with exit code: 1"));
  catalog.end_build(*linked, std::nullopt);
  EXPECT_EQ(catalog.get_state(*linked).kind, PluginState::Kind::Failed) << "only a build in progress is ended";
  // A failed build may be started again. Ending it without an error leaves the entry unloaded,
  // since end_build neither installs nor loads a library.
  ASSERT_TRUE(catalog.begin_build(*linked));
  catalog.end_build(*linked, std::nullopt);
  EXPECT_EQ(catalog.get_state(*linked), PluginState::unloaded());

  // A never-built entry fails to load at start-up with a reason of its own.
  AlgorithmFactory fresh = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
  PluginCatalog reopened = PluginCatalog::open(dir_.path(), fresh, parts());
  EXPECT_EQ(reopened.get_state(*linked), PluginState::failed("no library has been built or installed for it yet"));
}

TEST_F(CatalogTest, AnUnreadableOrMissingCatalogNeverCostsAPlugin) {
  Uuid id;
  {
    PluginCatalog catalog = open();
    id = install(catalog, "good");
  }
  const fs::path stored = root() / "variant" / "variant-1.so";
  // Taken before the catalog is damaged, as the reference for both halves of the test.
  const std::string bytes = slurp(stored);

  // Unreadable: nothing loads, nothing is touched, and changes are refused.
  const std::string damaged = R"({"version":1,"entries":[{"id":)";
  std::ofstream(root() / "catalog.json", std::ios::binary | std::ios::trunc) << damaged;
  // Stands in for an upload left over from an earlier run; opening clears it even when the catalog
  // is read-only.
  fs::create_directories(root() / ".incoming");
  {
    LogCapture log;
    PluginCatalog catalog = open();
    EXPECT_TRUE(catalog.read_only());
    EXPECT_TRUE(catalog.entries().empty());
    EXPECT_TRUE(log.mentions("The plugin catalog could not be read, so no plugin is available: could not read "));
    auto refused = catalog.install(factory_, report_of(variant("second")), variant("second"), true, UploadedSource{},
                                   std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PluginCatalogError::Kind::Store);
    EXPECT_EQ(slurp(root() / "catalog.json"), damaged);
    EXPECT_EQ(slurp(stored), bytes);
    EXPECT_FALSE(fs::exists(root() / ".incoming")) << "staged uploads go all the same";
  }

  // Missing: the folder is set aside with its library, never deleted.
  fs::remove(root() / "catalog.json");
  PluginCatalog catalog = open();
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_FALSE(fs::exists(root() / "variant"));
  EXPECT_EQ(slurp(root() / ".unclaimed" / "variant-1" / "variant-1.so"), bytes);
}

}  // namespace
}  // namespace qv::engine::core::plugins

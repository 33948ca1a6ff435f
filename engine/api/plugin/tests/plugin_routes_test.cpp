// The plug-in routes over a real catalogue, real test libraries, the real validating child and a
// real server on 127.0.0.1; the runner controller is the one seam (which runs bind what).
#include "quarvelline/engine/api/plugin/plugin_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/testing/raw_client.h"
#include "quarvelline/testing/scratch.h"
#include "support/api_harness.h"

namespace qv::engine::api::plugin {
namespace {

namespace fs = std::filesystem;
using core::plugins::PluginCatalog;
using core::plugins::PluginServices;
using quant::algorithm::AlgorithmFactory;
using quant::algorithm::OrderSource;
using sdk::quant::algorithm::AlgorithmId;
using service::testing::ApiHarness;
using service::testing::Headers;
using service::testing::member;
using service::testing::parsed;
using service::testing::Reply;

// kScripted is the algorithm id that the `good` library publishes, as the delete answer in the
// lifecycle test shows. kSmaCrossover belongs to a built-in, so it must still be registered after
// plug-ins come and go.
const AlgorithmId kScripted("c0ffee00-0000-4000-8000-000000000001");
const AlgorithmId kSmaCrossover("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05");
// The one pair that the fixture's runs_binding reports. The reload test spells both ids out in its
// expected JSON, so they must change together.
const Uuid kRunner = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kRun = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

fs::path variant(std::string_view name) { return fs::path(QV_TEST_PLUGINS) / ("libvariant_" + std::string(name) + ".so"); }

std::string slurp(const fs::path& path) {
  // Binary mode keeps the library's bytes as they are on disk.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits for a condition that something else brings about, checking it as it goes; false when it
// does not hold within a bound meant for a broken program, not as a delay.
bool eventually(const std::function<bool()>& holds) {
  // The steady clock keeps the bound right even if the system time is changed during the wait. The
  // condition is tested before the clock, so one that already holds returns true without waiting.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

// Shared by the bodies and by the default Content-Type header, which must agree. In the body each
// delimiter line puts two more dashes in front of it, and the closing one adds two behind.
constexpr std::string_view kBoundary = "----qvBoundary7MA4YWxk";

// One part of a multipart body.
std::string part(std::string_view name, std::optional<std::string_view> file_name, std::string_view content) {
  // The names go between the quotes unescaped, which lets a test send a backslash exactly as
  // written. A name with a double quote in it would break the header.
  std::string disposition = "form-data; name=\"" + std::string(name) + "\"";
  if (file_name) disposition += "; filename=\"" + std::string(*file_name) + "\"";
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }
// A complete body with the package as its only part. Tests that need other or further parts join
// part() and closing() themselves.
std::string package(std::string_view file_name, std::string_view content) {
  return part("package", file_name, content) + closing();
}

// Runs the routes end to end: start() builds a catalogue, its services and a server, upload() and
// call() send authorized requests, and event_kinds() and incoming() show the side effects. Tests
// steer the rest through bind_runs_to() and through the validator or time limit given to start().
class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(QV_PLUGIN_VALIDATOR); }
  void TearDown() override {
    // The server goes first, so that no further request reaches the services when they are told to
    // stop. The services are null if start() failed before it made them.
    harness_.reset();
    if (services_) services_->shutdown->request_stop();
  }

  // The catalogue over a fresh store, validated by `validator`, served on a fresh server whose
  // bound on one request is `request_timeout` (the server's own when none).
  void start(const fs::path& validator, std::optional<std::chrono::milliseconds> request_timeout = std::nullopt) {
    // SetUp() has already called start() once when a test calls it again with other settings. The
    // old server must be gone before the factory and services behind it are replaced.
    harness_.reset();
    // A fresh factory holds only the built-ins, so algorithms registered by plug-ins of an earlier
    // start() are not carried over.
    factory_ = async::RwLock<AlgorithmFactory>(AlgorithmFactory::with_builtins(OrderSource(clock_, random_)));
    core::plugins::CatalogParts parts;
    parts.file_system = &files::real_file_system();
    parts.clock = clock_;
    parts.random = random_;
    parts.orders.emplace(clock_, random_);
    // The lambda limits the write lock on the factory to the opening of the catalogue. It is
    // released before the services and the server, which need the factory too, are set up.
    PluginCatalog catalog = [&] {
      auto factory = factory_.try_write();
      return PluginCatalog::open(dir_.path(), **factory, parts);
    }();
    // The validation deadline of 1500 ms is what ends the child that loads the `hang` library. It
    // must leave enough time for the good libraries to validate, and each upload of `hang` costs a
    // test about that long.
    services_ = std::make_shared<PluginServices>(PluginServices{
        .catalog = async::RwLock<PluginCatalog>(std::move(catalog)),
        .factory = factory_,
        .bus = bus_,
        // The real clock: the validating child's deadline runs on it.
        .clock = std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {}),
        .runs_binding = [this](std::set<AlgorithmId> ids) -> boost::asio::awaitable<std::vector<std::pair<Uuid, Uuid>>> {
          // This coroutine runs for a request while the test thread may call bind_runs_to(), hence
          // the lock. There is no co_await inside, so the lock is never held across a suspension.
          std::lock_guard lock(bound_mutex_);
          // Reports the single fixed run only when the bound algorithm is among the ids asked
          // about. Binding kScripted therefore blocks `variant` and leaves `second` free.
          if (bound_ && ids.contains(*bound_)) co_return std::vector<std::pair<Uuid, Uuid>>{{kRunner, kRun}};
          co_return std::vector<std::pair<Uuid, Uuid>>{};
        },
        .executor = runtime_->executor(),
        .blocking = &runtime_->blocking(),
        .validator = validator,
        .environment = {},
        .validation_deadline = std::chrono::milliseconds(1500),
    });
    // The fatal assertions from here on leave only start(), which returns void for that reason. On
    // a failure harness_ stays empty.
    auto handlers = plugin_handlers({services_, random_});
    ASSERT_TRUE(handlers) << handlers.error().message();
    routes::ApiHandlers api;
    api.plugin = std::move(*handlers);
    auto router = std::make_shared<service::Router>();
    ASSERT_TRUE(routes::mount(*router, routes::route_table(api)));
    service::testing::ApiHarness::Options options;
    options.request_timeout = request_timeout;
    auto harness = ApiHarness::start(router, options);
    ASSERT_TRUE(harness) << harness.error().message();
    harness_ = std::move(*harness);
    // The bus lives as long as the fixture, but the receiver is renewed with each start(), so
    // events left unread from an earlier server go with the old receiver.
    events_.emplace(bus_.subscribe());
  }

  // The default content type carries kBoundary. Passing another one leaves the body as it is,
  // which is how a well-formed multipart body can be sent under a wrong header.
  Reply upload(std::string_view body, std::string_view query = "",
               std::optional<std::string> content_type = std::nullopt) const {
    return harness_->authed("POST", "/v1/plugin/upload" + std::string(query),
                            {{"Content-Type", content_type.value_or("multipart/form-data; boundary=" + std::string(kBoundary))}},
                            body);
  }
  // The path is given without `/v1/` in front, unlike those passed straight to authed().
  Reply call(std::string_view method, std::string_view path) const { return harness_->authed(method, "/v1/" + std::string(path)); }

  // What .incoming holds (nothing when it does not exist).
  std::vector<std::string> incoming() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an empty range instead of an
    // exception. Before the first upload that is a normal state.
    for (const auto& e : fs::directory_iterator(dir_.path() / "plugins" / ".incoming", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The kinds of the plug-in events published since the last call.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (;;) {
      // try_recv() does not wait, so a test that expects events relies on their being published
      // before the reply it has just read. Calling this and ignoring the result clears what
      // earlier steps left behind.
      auto event = events_->try_recv();
      if (!event) break;
      kinds.push_back(member((*event)->payload, "kind"));
    }
    return kinds;
  }

  // Passing nullopt releases the binding.
  void bind_runs_to(std::optional<AlgorithmId> id) {
    std::lock_guard lock(bound_mutex_);
    bound_ = id;
  }

  bool factory_has(const AlgorithmId& id) {
    auto factory = factory_.try_read();
    for (const auto& d : (*factory)->definitions()) {
      if (d.id == id) return true;
    }
    return false;
  }

  // Members are destroyed from the last to the first. The server therefore goes before the
  // services, the services before the runtime whose executor and blocking pool they use, and the
  // folder with the store goes last.
  qv::testing::TempFolder dir_{"plugin_routes"};
  // The catalogue's time stands still unless moved by hand, and together with the fixed seed below
  // this keeps times and random values repeatable between runs.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(UtcMillis(std::chrono::seconds(1'780'000'000)));
  std::shared_ptr<SeededRandom> random_ = std::make_shared<SeededRandom>(57);
  std::unique_ptr<async::Runtime> runtime_ = *async::Runtime::create({.workers = 2, .blocking_threads = 2, .malloc_arenas = 0});
  async::RwLock<AlgorithmFactory> factory_;
  core::events::EventBus bus_;
  std::optional<core::events::EventReceiver> events_;
  // Guards bound_, which the test thread writes and request handlers read.
  std::mutex bound_mutex_;
  std::optional<AlgorithmId> bound_;
  std::shared_ptr<PluginServices> services_;
  std::unique_ptr<ApiHarness> harness_;
};

// The rows share one catalogue and build on each other: the first installs `variant`, and the
// later 409 and override rows need it there. Moving or adding a row with status 201 also changes
// the generation checked at the end.
TEST_F(PluginRoutesTest, UploadsInstallAndEveryRefusalLeavesNothingStaged) {
  const std::string good = slurp(variant("good"));
  struct Case {
    std::string name;
    std::string query;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string code;     // of a PluginApiError; empty for the server's own plain-text refusals
    std::string message;  // the refusal's message, or a fragment of the plain text
    std::vector<std::string> events;
  };
  // Only the lowercase words count for `override`, and giving it twice is refused even when both
  // values agree. Escapes are decoded first: `%74` is `t`, so `%74rue` means true and replaces the
  // plug-in. In `override%=true` the stray percent sign stays in the key, so no override is seen
  // and the answer is 409.
  const Case cases[] = {
      {"a new library", "", package("libvariant.so", good), std::nullopt, 201, "", "", {"changed", "loaded"}},
      {"the same name again", "", package("libvariant.so", good), std::nullopt, 409, "plugin_exists",
       "A plugin named variant is already in the catalog.", {}},
      {"override in capitals", "?override=TRUE", package("libvariant.so", good), std::nullopt, 400, "",
       "Failed to deserialize query string", {}},
      {"override twice", "?override=true&override=true", package("libvariant.so", good), std::nullopt, 400, "",
       "Failed to deserialize query string", {}},
      {"not multipart", "", package("libvariant.so", good), "application/octet-stream", 400, "",
       "Invalid `boundary` for `multipart/form-data` request", {}},
      {"a part named Package", "", part("Package", "libvariant.so", good) + closing(), std::nullopt, 400, "bad_upload",
       "The body has no part named package.", {}},
      {"two package parts: the first replaces", "?override=true",
       part("package", "libvariant.so", good) + part("package", "other.so", "never read") + closing(), std::nullopt, 201,
       "", "", {"changed", "loaded"}},
      {"an extension in capitals", "?override=true&other=1", package("LIBVARIANT.SO", good), std::nullopt, 201, "", "",
       {"changed", "loaded"}},
      // A "%" without two hex digits is kept as written: elsewhere in the query it changes nothing,
      // in `override` it is a value that is neither true nor false, in a key another key.
      {"a malformed escape beside override", "?x=%zz&override=%74rue&y=%", package("libvariant.so", good),
       std::nullopt, 201, "", "", {"changed", "loaded"}},
      {"a malformed escape in override", "?override=true%", package("libvariant.so", good), std::nullopt, 400, "",
       "Failed to deserialize query string: override: provided string was not `true` or `false`", {}},
      {"a malformed escape in the key", "?override%=true", package("libvariant.so", good), std::nullopt, 409,
       "plugin_exists", "A plugin named variant is already in the catalog.", {}},
      {"a further extension", "", package("x.so.bak", good), std::nullopt, 400, "unsupported_package",
       "This engine loads native .so libraries and nothing else.", {}},
      {"no file name", "", part("package", std::nullopt, good) + closing(), std::nullopt, 400, "unsupported_package",
       "This engine loads native .so libraries and nothing else.", {}},
      {"no library at all", "", package("junk.so", "not an ELF file"), std::nullopt, 400, "not_loadable",
       "That package is not a usable plugin.", {}},
      {"an initializer that never returns", "", package("hang.so", slurp(variant("hang"))), std::nullopt, 400,
       "not_loadable", "That package is not a usable plugin.", {}},
      {"a built-in's algorithm id", "", package("clasher.so", slurp(variant("builtin_id"))), std::nullopt, 409,
       "algorithm_id_clash", "That package publishes an algorithm id that is already registered.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = upload(c.body, c.query, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 400);
    // There are three shapes of answer: a view of the plug-in on success, plain text when the
    // server itself refuses the request, and a JSON error when the plug-in code refuses it.
    if (c.status == 201) {
      const json::Value view = parsed(reply);
      EXPECT_EQ(member(view, "name"), "variant");
      EXPECT_EQ(member(*view.find("state"), "kind"), "loaded");
      EXPECT_EQ(member(*view.find("source"), "type"), "uploaded");
    } else if (c.code.empty()) {
      EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    } else {
      const json::Value body = parsed(reply);
      EXPECT_EQ(member(body, "result"), "Error");
      EXPECT_EQ(member(body, "message"), c.message);
      EXPECT_EQ(member(*body.find("details"), "reason"), c.code);
    }
    // Runs for refused uploads too, where the list must be empty. It also drains the receiver, so
    // each row sees only its own events.
    EXPECT_EQ(event_kinds(), c.events);
    // The message after `<<` is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(incoming().empty()) << incoming().front();
  }
  // The replacements kept the entry and counted its generations; the built-in was never touched.
  const json::Value list = parsed(call("GET", "plugin"));
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(list.as_array().size(), 1u);
  // The first upload made generation 1. Three rows then replaced it, the two package parts, the
  // extension in capitals and the malformed escape beside override, which makes 1 + 3 = 4. The
  // refused uploads did not count.
  EXPECT_EQ(member(list.as_array()[0], "generation"), "4");
  EXPECT_TRUE(factory_has(kSmaCrossover));
}

TEST_F(PluginRoutesTest, RefusalDetailsNameWhatWasRefused) {
  const std::string good = slurp(variant("good"));
  const json::Value first = parsed(upload(package("libvariant.so", good)));
  // Installed up front because the `exists` row expects this id inside its details.
  const std::string id = member(first, "id");
  struct Case {
    std::string name;
    std::string query;
    std::string body;
    std::string details;  // the refusal's own details: a text as it is, else compact JSON
  };
  // In the last row the delimiter and headers take 142 bytes, so cutting at 300 leaves 158 bytes
  // of library and no closing delimiter. In the second row the details repeat the whole name with
  // its folder, although only the last component decides the extension; the doubled backslash
  // there is JSON's escape for a single one.
  const Case cases[] = {
      {"exists", "", package("libvariant.so", good),
       R"({"hint":"upload again with ?override=true to replace it, or remove it first","plugin_id":")" + id + "\"}"},
      {"the file name as sent", "", package("dir\\x.so.bak", good),
       R"({"file_name":"dir\\x.so.bak","hint":"Python wheels and Java archives have no host in this engine; a native library built for another platform cannot be loaded here."})"},
      {"the missing part", "", part("other", std::nullopt, "x") + closing(),
       "Send the package as multipart/form-data with the file in a part named `package`."},
      {"a body cut inside the package", "", part("package", "libvariant.so", good).substr(0, 300), "the body ended inside a part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = parsed(upload(c.body, c.query));
    EXPECT_EQ(member(*body.find("details"), "details"), c.details);
    EXPECT_TRUE(incoming().empty());
  }
  // The hanging initializer's refusal carries the child's deadline text, naming the staged file.
  const json::Value hang = parsed(upload(package("hang.so", slurp(variant("hang")))));
  const std::string why = member(*hang.find("details"), "details");
  EXPECT_NE(why.find(".incoming/"), std::string::npos) << why;
  EXPECT_NE(why.find("was still loading the library"), std::string::npos) << why;
  // Replacing while a run binds the plug-in.
  bind_runs_to(kScripted);
  // `override=true` replaces an existing plug-in but does not get past a run that binds it. The
  // upload is refused and its staged file removed.
  const json::Value bound = parsed(upload(package("libvariant.so", good), "?override=true"));
  EXPECT_EQ(member(bound, "message"), "variant is bound by 1 run(s) in flight.");
  EXPECT_EQ(member(*bound.find("details"), "reason"), "plugin_in_use");
  EXPECT_TRUE(incoming().empty());
}

TEST_F(PluginRoutesTest, TheLimitIsFiftyMebibytesOfBodyExactly) {
  // Exactly at the limit: read whole, and refused only as no library.
  const std::string frame = package("big.so", "");
  const Reply at_limit = upload(package("big.so", std::string(kUploadLimit - frame.size(), 'x')));
  EXPECT_EQ(at_limit.status, 400) << at_limit.body.substr(0, 300);
  EXPECT_EQ(member(*parsed(at_limit).find("details"), "reason"), "not_loadable");
  EXPECT_TRUE(incoming().empty());
  // One byte more, declared: refused on the head, before a byte of the body is read.
  qv::testing::RawClient client(harness_->port());
  // Only the head is sent, with a declared length one over the limit. A server that waited for the
  // body first would not give this answer.
  ASSERT_TRUE(client.send("POST /v1/plugin/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          harness_->token() + "\r\nContent-Type: multipart/form-data; boundary=" +
                          std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(kUploadLimit + 1) +
                          "\r\n\r\n"));
  const auto answer = client.read_answer();
  EXPECT_EQ(answer.status, 413);
  const json::Value body = parsed(service::testing::reply_of(answer));
  EXPECT_EQ(member(body, "message"), "A package may be at most 50 MiB.");
  // The details are a JSON null, which member() gives back as the text `null`.
  EXPECT_EQ(member(*body.find("details"), "details"), "null");
  EXPECT_EQ(member(*body.find("details"), "reason"), "package_too_large");
  EXPECT_TRUE(incoming().empty());
}

// With no Content-Length there is nothing to refuse on the head, so the limit has to be found by
// counting what arrives.
TEST_F(PluginRoutesTest, AChunkedBodyPastTheLimitIsRefusedWhileItArrives) {
  qv::testing::RawClient client(harness_->port());
  ASSERT_TRUE(client.connected());
  std::string head = "POST /v1/plugin/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + harness_->token() +
                     "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // part() ends its text with a line break after the content. Leaving off those 2 bytes stops
  // right after the headers with the part still open, so the chunks that follow are its content.
  // Here 144 - 2 = 142 bytes go out, announced as `8e`.
  const std::string start = part("package", "libvariant.so", "");
  ASSERT_TRUE(client.send(head + fmt::format("{:x}\r\n", start.size() - 2) + start.substr(0, start.size() - 2) + "\r\n"));
  const std::string chunk(1 << 20, 'z');
  bool refused = false;
  // Up to 60 chunks of 1 MiB go well past the 50 MiB limit. A failed send means the server has
  // stopped taking the body, which ends the loop early. The answer is read either way, since sends
  // may still succeed after the refusal.
  for (int i = 0; i < 60 && !refused; ++i) {
    refused = !client.send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n");
  }
  // The bytes are read until the connection ends and searched as text, without first parsing them
  // as one answer.
  const auto answer = client.read_to_close();
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 413")) << answer.bytes.substr(0, 100);
  EXPECT_NE(answer.bytes.find("package_too_large"), std::string::npos);
  // The handler removed what it had staged before it answered.
  EXPECT_TRUE(incoming().empty());
}

// Clients that stop, stall or leave in the middle of the package: the handler ends and removes
// what it staged. The server's request deadline (1.5 s here) ends the stalled ones.
TEST_F(PluginRoutesTest, ClientsThatStallOrLeaveMidPartLeaveNothingStaged) {
  // Replaces the server from SetUp() with one that has the short request deadline. The upload
  // never completes here, so the package does not get as far as an install.
  start(QV_PLUGIN_VALIDATOR, std::chrono::milliseconds(1500));
  struct Case {
    std::string name;
    bool leave;  // disconnects; else stalls until the server's deadline
  };
  const Case cases[] = {{"leaves mid-part", true}, {"stalls mid-part", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is cut at 150'000 bytes. After 142 bytes of headers that is 149'858 bytes of
    // content, more than two reads of 64 KiB, so the handler has data to stage and is then left
    // waiting for the rest.
    const std::string content(200'000, 'q');
    const std::string body = part("package", "libvariant.so", content) + closing();
    {
      // The inner block sets the client's lifetime. In the leaving case it is destroyed at the
      // closing brace, and that is the disconnect.
      qv::testing::RawClient client(harness_->port());
      ASSERT_TRUE(client.send("POST /v1/plugin/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              harness_->token() + "\r\nContent-Type: multipart/form-data; boundary=" +
                              std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body.substr(0, 150'000)));
      // The staged file appears while the rest is held back.
      ASSERT_TRUE(eventually([&] { return !incoming().empty(); }));
      if (!c.leave) {
        // Blocks until the server closes the connection, so the stalled client is still there when
        // the deadline passes.
        const auto answer = client.read_to_close();
        EXPECT_TRUE(answer.closed);
      }
    }
    // The handler cleans up on its own threads after the connection has ended, so the folder has
    // to be polled. Checking once could look too early.
    ASSERT_TRUE(eventually([&] { return incoming().empty(); }));
    EXPECT_TRUE(parsed(call("GET", "plugin")).as_array().empty());
  }
}

TEST_F(PluginRoutesTest, LifecycleRoutesMoveTheStateAndDeleteTwiceIsNotFound) {
  const json::Value view = parsed(upload(package("libvariant.so", slurp(variant("good")))));
  const std::string id = member(view, "id");
  // Drops the events of the upload, so that the first row starts from none.
  event_kinds();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string state_or_code;
    std::vector<std::string> events;
  };
  // One plug-in is walked through its states, so the order matters: loaded, unloaded, loaded,
  // reloaded, removed. Reload publishes both steps, while removing a loaded plug-in publishes only
  // `changed`. A build is refused because an uploaded plug-in is not linked to a project. After
  // the removal the same id gives 404.
  const Case cases[] = {
      {"POST", "plugin/" + id + "/load", 409, "already_loaded", {}},
      {"POST", "plugin/" + id + "/unload", 200, "unloaded", {"unloaded"}},
      {"POST", "plugin/" + id + "/unload", 409, "not_loaded", {}},
      {"POST", "plugin/" + id + "/load", 200, "loaded", {"loaded"}},
      {"POST", "plugin/" + id + "/reload", 200, "loaded", {"unloaded", "loaded"}},
      {"POST", "plugin/" + id + "/build", 409, "not_linked", {}},
      {"GET", "plugin/" + id, 200, "loaded", {}},
      {"DELETE", "plugin/" + id, 200, "The plugin was removed.", {"changed"}},
      {"DELETE", "plugin/" + id, 404, "no_such_plugin", {}},
      {"GET", "plugin/" + id, 404, "no_such_plugin", {}},
      {"POST", "plugin/not-a-uuid/load", 400, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Rows without a code check the status alone.
    if (c.state_or_code.empty()) continue;
    const json::Value body = parsed(reply);
    // Routes that leave the plug-in in place answer with its view, so its state is compared.
    // DELETE answers with a message and the algorithms it took away.
    if (c.status == 200 && c.method != "DELETE") {
      EXPECT_EQ(member(*body.find("state"), "kind"), c.state_or_code);
    } else if (c.status == 200) {
      EXPECT_EQ(member(body, "message"), c.state_or_code);
      EXPECT_EQ(member(*body.find("details"), "plugin_id"), id);
      EXPECT_EQ(member(*body.find("details"), "algorithms"), "[\"" + kScripted.to_string() + "\"]");
    } else {
      EXPECT_EQ(member(*body.find("details"), "reason"), c.state_or_code);
    }
    EXPECT_EQ(event_kinds(), c.events);
  }
  // Removing the plug-in must also take its algorithm out of the factory, and must leave the
  // built-in there.
  EXPECT_FALSE(factory_has(kScripted));
  EXPECT_TRUE(factory_has(kSmaCrossover));
}

// Sets up one plug-in in each of three situations, then checks that one request reloads what it
// can and gives a reason for each one it skips.
TEST_F(PluginRoutesTest, ReloadAllSkipsTheBuildingAndTheBoundAndReloadsTheRest) {
  // Bound: variant (its algorithm bound by a run); loaded: second; building: a linked project
  // whose build command waits until the test ends (it is killed with the services).
  const std::string bound_id = member(parsed(upload(package("libvariant.so", slurp(variant("good"))))), "id");
  const std::string loaded_id = member(parsed(upload(package("libsecond.so", slurp(variant("second"))))), "id");
  const fs::path project = dir_.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "Cargo.toml") << "[package]\nname = \"Slow-Build\"\n";
  // The answer is 202 because the build goes on after it. Sleeping 600 seconds keeps the state at
  // `building` for the rest of the test.
  const Reply linked = harness_->authed("POST", "/v1/plugin/link", {{"Content-Type", "application/json"}},
                                        R"({"project_dir":")" + project.string() + R"(","build_command":"/bin/sleep 600"})");
  ASSERT_EQ(linked.status, 202) << linked.body;
  const json::Value link_view = parsed(linked);
  // The manifest says `Slow-Build`. The catalogue name is that in lower case, while the library's
  // file name keeps the capitals and turns the hyphen into an underscore, as Cargo does for
  // library files.
  EXPECT_EQ(member(link_view, "name"), "slow-build");
  EXPECT_EQ(member(*link_view.find("state"), "kind"), "building");
  EXPECT_EQ(member(*link_view.find("source"), "artifact"), "target/release/libSlow_Build.so");
  // Bound only after the uploads, and events cleared after that, so the list checked below holds
  // just what the reload published.
  bind_runs_to(kScripted);
  event_kinds();

  const json::Value summary = parsed(call("POST", "plugin/reload"));
  EXPECT_EQ(member(summary, "message"), "1 reloaded, 2 skipped, 0 failed.");
  const json::Value& details = *summary.find("details");
  EXPECT_EQ(member(details, "reloaded"), R"([{"name":"second","plugin_id":")" + loaded_id + R"("}])");
  // The skipped entries are expected in the order the plug-ins were added, variant before
  // slow-build, and not sorted by name. Only the bound one lists its runs.
  EXPECT_EQ(member(details, "skipped"),
            R"([{"name":"variant","plugin_id":")" + bound_id +
                R"(","reason":"plugin_in_use","runs":[{"run_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","runner_id":"11111111-2222-4333-8444-555555555555"}]},{"name":"slow-build","plugin_id":")" +
                member(link_view, "id") + R"(","reason":"plugin_building"}])");
  EXPECT_EQ(member(details, "failed"), "[]");
  // One pair of events, for `second`. A skipped plug-in publishes nothing.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"unloaded", "loaded"}));

  // The building and the bound one refuse the lifecycle routes.
  EXPECT_EQ(member(*parsed(call("DELETE", "plugin/" + member(link_view, "id"))).find("details"), "reason"),
            "plugin_building");
  EXPECT_EQ(member(*parsed(call("DELETE", "plugin/" + bound_id)).find("details"), "reason"), "plugin_in_use");
  EXPECT_EQ(member(*parsed(call("POST", "plugin/" + bound_id + "/unload")).find("details"), "reason"), "plugin_in_use");
  // Linking the same project again: its name is filed.
  const Reply again = harness_->authed("POST", "/v1/plugin/link", {{"Content-Type", "application/json"}},
                                       R"({"project_dir":")" + project.string() + R"("})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(member(*parsed(again).find("details"), "reason"), "plugin_exists");
}

// Each folder or file made here fails a different check: one has no manifest, one has a manifest
// with a `[lib]` table but no package name, and one is not a folder at all.
TEST_F(PluginRoutesTest, LinkRefusesWhatIsNoRustProject) {
  const fs::path no_manifest = dir_.path() / "empty";
  fs::create_directories(no_manifest);
  const fs::path nameless = dir_.path() / "nameless";
  fs::create_directories(nameless);
  std::ofstream(nameless / "Cargo.toml") << "[lib]\npath = \"x.rs\"\n";
  const fs::path file = dir_.path() / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // The 400 rows are well-formed requests whose project is refused, each with a reason. The two
  // 422 rows fail earlier, on the request itself: a `rebuild` value that is not accepted, and a
  // missing `project_dir`.
  const Case cases[] = {
      {R"({"project_dir":"relative/path"})", 400, "invalid_project_dir", "A project is linked by absolute path."},
      {R"({"project_dir":")" + (dir_.path() / "missing").string() + "\"}", 400, "invalid_project_dir",
       "That path cannot be read."},
      {R"({"project_dir":")" + file.string() + "\"}", 400, "invalid_project_dir", "That path is not a directory."},
      {R"({"project_dir":")" + no_manifest.string() + "\"}", 400, "not_a_rust_project", "Only a Rust project can be linked."},
      {R"({"project_dir":")" + nameless.string() + "\"}", 400, "not_a_rust_project",
       "The project's manifest names no package."},
      {R"({"project_dir":")" + no_manifest.string() + R"(","rebuild":"always"})", 422, "", ""},
      {R"({"build_command":"x"})", 422, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = harness_->authed("POST", "/v1/plugin/link", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.code.empty()) continue;
    const json::Value body = parsed(reply);
    EXPECT_EQ(member(body, "message"), c.message);
    EXPECT_EQ(member(*body.find("details"), "reason"), c.code);
  }
  // No refused link may leave an entry in the catalogue or publish an event.
  EXPECT_TRUE(parsed(call("GET", "plugin")).as_array().empty());
  EXPECT_TRUE(event_kinds().empty());
}

// A validator that passes anything (a stand-in for a library that behaves in the child and not
// in the engine): the install goes through, the load fails, and the answer is still 201.
TEST_F(PluginRoutesTest, ALibraryThatValidatesButDoesNotLoadIsInstalledAsFailed) {
  const fs::path stand_in = dir_.path() / "lenient_validator.sh";
  // The script prints this report whatever file it is given, so the name in the answer below comes
  // from here and not from the library.
  quant::algorithm::plugin::Validated report{"lenient", 2, "test-1", "x86_64-linux", {}};
  // The single quotes keep the shell from touching the JSON, which works as long as the report
  // contains none itself. The stream is a temporary, so the file is written and closed by the end
  // of this statement, before anything runs it.
  std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' '" << report.to_json() << "'\n";
  // Without the execute permission the script could not be started as the validator.
  fs::permissions(stand_in, fs::perms::owner_all);
  // Starts over with the script as validator; SetUp() had started with the real one.
  start(stand_in);
  const Reply reply = upload(package("lenient.so", "not a library at all"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json::Value view = parsed(reply);
  EXPECT_EQ(member(view, "name"), "lenient");
  EXPECT_EQ(member(*view.find("state"), "kind"), "failed");
  // Only the presence of a reason is checked, not its wording.
  EXPECT_NE(member(*view.find("state"), "reason"), "<absent>");
  // The install publishes `changed` as usual; the load that follows publishes `failed` where a
  // working library would give `loaded`.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"changed", "failed"}));
  // A failed load is still a finished install, so the staging folder must be empty here too.
  EXPECT_TRUE(incoming().empty());
}

}  // namespace
}  // namespace qv::engine::api::plugin

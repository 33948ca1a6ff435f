// The plug-in routes. Lock order everywhere: the catalogue's lock, then (for the in-use check)
// the runner controller's, released again, then the factory's, released before the catalogue's.
#include "quarvelline/engine/api/plugin/plugin_routes.h"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/multipart.h"
#include "quarvelline/engine/api/plugin/upload_reader.h"
#include "quarvelline/engine/api/runners/json_body.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/engine/core/plugins/reload.h"
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

namespace qv::engine::api::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::plugins::PluginCatalog;
using core::plugins::PluginCatalogEntry;
using core::plugins::PluginCatalogError;
using core::plugins::PluginEntry;
using core::plugins::PluginEvent;
using core::plugins::PluginServices;
using core::plugins::PluginState;
using quant::algorithm::plugin::LinkedSource;
using quant::algorithm::plugin::PluginStore;
using quant::algorithm::plugin::UploadedSource;
using quant::algorithm::plugin::Validated;
using service::ApiReply;
using service::ApiRequest;
using service::ApiResponse;
using quant::algorithm::AlgorithmFactory;
using sdk::quant::algorithm::AlgorithmId;

// Serves the plug-in catalogue over HTTP: listing, loading, unloading, building, linking and
// uploading native libraries. A handler takes the catalogue's lock, looks the plug-in up, checks
// that it may change, applies the change with the factory's lock nested inside, then announces the
// result and answers. Slow work such as file access and validation runs on the blocking pool while
// no lock is held. Handlers share one Routes object, and their refusals are PluginApiError values
// turned into replies at the end.
constexpr log::Target kApiLog("API");

// The rebuild policy a link request may name.
enum class LinkRebuild : std::uint8_t { manual };

// The text "manual" is the one spelling mapped to an enumerator, so a new policy needs both an
// enumerator and an entry here.
auto json_description(json::type_t<LinkRebuild>) {
  return json::enumeration<LinkRebuild>({{LinkRebuild::manual, "manual"}});
}

// The body of POST plugin/link.
struct LinkPluginRequest {
  // Must be absolute; check_project refuses anything else and files the canonical form instead of
  // this text.
  std::string project_dir;
  // When absent, check_project files kDefaultBuildCommand instead.
  std::optional<std::string> build_command;
  // When absent, the path is inferred from the project; when given, it is filed as written,
  // without a check that the file exists.
  std::optional<std::string> artifact;
  std::optional<LinkRebuild> rebuild;

  friend auto json_description(json::type_t<LinkPluginRequest>) {
    return json::record<LinkPluginRequest>("LinkPluginRequest",                                  //
                                           json::field("project_dir", &LinkPluginRequest::project_dir),  //
                                           json::optional_field("build_command", &LinkPluginRequest::build_command),
                                           json::optional_field("artifact", &LinkPluginRequest::artifact),
                                           json::optional_field("rebuild", &LinkPluginRequest::rebuild));
  }
};

// Sends text that is already JSON, so catalogue views are not parsed and written a second time.
net::ServerResponse json_reply(int status, std::string body) { return net::ServerResponse::json(status, std::move(body)); }

// A refusal that ends a handler, or the value it goes on with.
template <class T>
using Step = Result<T, PluginApiError>;

// Holds the handlers' shared services and no state of its own that changes between requests, which
// is why the handlers are const and can run side by side. What they change lives in the catalogue
// and the factory, behind the locks of those two.
class Routes : public std::enable_shared_from_this<Routes> {
 public:
  // Dereferences the plug-in services at once, so they must not be null; plugin_handlers checks
  // this before it constructs the object.
  explicit Routes(PluginRouteServices services) : services_(std::move(services)), s_(*services_.plugins) {}

  // ----- GET plugin
  asio::awaitable<ApiReply> list_plugins(ApiRequest) const {
    kApiLog.trace("GET /plugin");
    // The guard is a local of the coroutine, so the read lock is held until the reply text has
    // been built. A guard that could not be had is answered with 503 catalog_unavailable.
    auto catalog = co_await s_.catalog.read();
    if (!catalog) co_return unavailable();
    co_return json_reply(200, core::plugins::views_json_text((*catalog)->list()));
  }

  // ----- GET plugin/{id}
  asio::awaitable<ApiReply> get_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.trace("GET /plugin/{}", id.to_string());
    auto catalog = co_await s_.catalog.read();
    if (!catalog) co_return unavailable();
    auto view = (*catalog)->get(id);
    if (!view) co_return refuse(no_such_plugin_error(id));
    co_return json_reply(200, view->to_json_text());
  }

  // ----- POST plugin/{id}/load
  asio::awaitable<ApiReply> load_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.debug("POST /plugin/{}/load", id.to_string());
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    const PluginEntry* found = (*catalog)->find(id);
    if (found == nullptr) co_return refuse(no_such_plugin_error(id));
    // Copied before load_entry changes the catalogue, so that the event and the reply do not rely
    // on a pointer into it.
    const PluginEntry entry = *found;
    auto loaded = co_await with_factory(**catalog, [&](PluginCatalog& c, AlgorithmFactory& f) { return c.load_entry(id, f); });
    // There are two layers to unpack: no value at all means the factory could not be had (503),
    // while a value holding an error is the catalogue's own refusal.
    if (!loaded) co_return unavailable();
    if (!*loaded) co_return refuse_with_failed_event(entry, loaded->error());
    publish(PluginEvent::loaded(id, entry.name, fmt::format("{} is loaded.", entry.name)));
    co_return json_reply(200, PluginCatalogEntry{entry, PluginState::loaded()}.to_json_text());
  }

  // ----- POST plugin/{id}/unload
  asio::awaitable<ApiReply> unload_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.debug("POST /plugin/{}/unload", id.to_string());
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    // The check and the change happen under the same write lock. Releasing it in between would let
    // a build start or the entry disappear after the check had passed.
    auto entry = co_await free_to_change(**catalog, id);
    if (!entry) co_return refuse(entry.error());
    auto unloaded = co_await with_factory(**catalog, [&](PluginCatalog& c, AlgorithmFactory& f) { return c.unload(id, f); });
    if (!unloaded) co_return unavailable();
    if (!*unloaded) co_return refuse(catalog_error_to_api(unloaded->error()));
    // Announced only once the unload has succeeded, from the copy of the entry taken before the
    // change.
    core::plugins::announce_plugin_unloaded(s_.bus, *s_.clock, *entry);
    co_return json_reply(200, PluginCatalogEntry{*entry, PluginState::unloaded()}.to_json_text());
  }

  // ----- POST plugin/{id}/reload
  asio::awaitable<ApiReply> reload_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.debug("POST /plugin/{}/reload", id.to_string());
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    auto entry = co_await free_to_change(**catalog, id);
    if (!entry) co_return refuse(entry.error());
    auto reloaded = co_await with_factory(**catalog, [&](PluginCatalog& c, AlgorithmFactory& f) { return c.reload(id, f); });
    if (!reloaded) co_return unavailable();
    // A reload that ends in NotLoadable publishes a failed event as well as answering 400; other
    // errors only produce the refusal.
    if (!*reloaded) co_return refuse_with_failed_event(*entry, reloaded->error());
    // A successful reload is announced as an unload followed by a load, in that order, so a
    // subscriber that applies events one by one ends with the plug-in loaded.
    core::plugins::announce_plugin_unloaded(s_.bus, *s_.clock, *entry);
    publish(PluginEvent::loaded(id, entry->name, fmt::format("{} is loaded.", entry->name)));
    co_return json_reply(200, PluginCatalogEntry{*entry, PluginState::loaded()}.to_json_text());
  }

  // ----- DELETE plugin/{id}
  asio::awaitable<ApiReply> remove_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.debug("DELETE /plugin/{}", id.to_string());
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    auto entry = co_await free_to_change(**catalog, id);
    if (!entry) co_return refuse(entry.error());
    auto removed = co_await with_factory(**catalog, [&](PluginCatalog& c, AlgorithmFactory& f) { return c.remove(id, f); });
    if (!removed) co_return unavailable();
    if (!*removed) co_return refuse(catalog_error_to_api(removed->error()));
    // The first star opens the optional from with_factory, the second the catalogue's result. The
    // entry now comes from that result, since the catalogue has dropped it.
    const PluginEntry& gone = **removed;
    publish(PluginEvent::changed(gone.id, gone.name, fmt::format("{} was removed.", gone.name)));
    json::Array algorithms;
    // Lists the algorithm ids the removed entry carried, so the client learns which algorithms
    // went with it.
    for (const auto& definition : gone.algorithms) algorithms.emplace_back(definition.id.to_string());
    json::Object details;
    details.set("algorithms", std::move(algorithms));
    details.set("name", gone.name);
    details.set("plugin_id", gone.id.to_string());
    co_return ApiResponse::success_with_details("The plugin was removed.", json::Value(std::move(details)), now())
        .reply(200);
  }

  // ----- POST plugin/{id}/build
  asio::awaitable<ApiReply> build_plugin(ApiRequest request) const {
    const Uuid id = request.id("id");
    kApiLog.debug("POST /plugin/{}/build", id.to_string());
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    // begin_build decides under the write lock whether the build may start and hands back the
    // entry to build; its refusals, such as not_linked, go through catalog_error_to_api.
    auto begun = (*catalog)->begin_build(id);
    if (!begun) co_return refuse(catalog_error_to_api(begun.error()));
    // Released by hand, because the guard would otherwise stay locked until the coroutine ends,
    // past the spawning of the build.
    catalog->unlock();
    PluginEntry entry = std::move(*begun);
    // Rendered before the entry is moved into the build job; afterwards the entry must not be
    // read.
    const std::string view = PluginCatalogEntry{entry, PluginState::building()}.to_json_text();
    // Receives the shared pointer rather than the reference s_, because the build goes on after
    // this request has been answered. The client gets 202 and does not wait for the outcome.
    core::plugins::spawn_plugin_build(services_.plugins, std::move(entry));
    co_return json_reply(202, view);
  }

  // ----- POST plugin/reload
  asio::awaitable<ApiReply> reload_all_plugins(ApiRequest) const {
    kApiLog.debug("POST /plugin/reload");
    // Called with no lock held here. The answer is 200 even when single plug-ins failed or were
    // skipped; the details tell them apart.
    const core::plugins::ReloadSummary summary = co_await core::plugins::reload_all_plugins(s_);
    // Turns one list of the summary into JSON. The reloaded list is written without reasons; the
    // other two carry them.
    const auto items = [](const std::vector<core::plugins::ReloadItem>& list, bool with_reason) {
      json::Array out;
      for (const auto& item : list) {
        json::Object o;
        o.set("name", item.name);
        o.set("plugin_id", item.plugin_id.to_string());
        if (with_reason) o.set("reason", item.reason);
        // Only items refused because of runs in flight list those runs, in the same form as the
        // plugin_in_use refusal of a single plug-in.
        if (item.reason == "plugin_in_use") o.set("runs", runs_to_json(item.runs));
        out.emplace_back(std::move(o));
      }
      return json::Value(std::move(out));
    };
    // With three plug-ins reloaded, one skipped and none failed this reads "3 reloaded, 1 skipped,
    // 0 failed."
    const std::string message = fmt::format("{} reloaded, {} skipped, {} failed.", summary.reloaded.size(),
                                            summary.skipped.size(), summary.failed.size());
    json::Object details;
    details.set("failed", items(summary.failed, true));
    details.set("reloaded", items(summary.reloaded, false));
    details.set("skipped", items(summary.skipped, true));
    co_return ApiResponse::success_with_details(message, json::Value(std::move(details)), now()).reply(200);
  }

  // ----- POST plugin/link
  asio::awaitable<ApiReply> link_plugin(ApiRequest request) const {
    // A body that does not parse is answered as plain text with the reader's own status, not as a
    // PluginApiError.
    auto body = runners::read_json_body<LinkPluginRequest>(request.head.headers.get("Content-Type"), request.body);
    if (!body) co_return net::ServerResponse::text(body.error().status, body.error().text);
    kApiLog.debug("POST /plugin/link {}", body->project_dir);
    // The file-system checks run on the blocking pool, before any lock.
    auto checked_job = s_.blocking->spawn([request_body = *body]() { return check_project(request_body); });
    auto checked = co_await checked_job.join();
    // The outer result tells whether the job ran, the inner one whether the project passed; only
    // the inner one carries a refusal meant for the client's project.
    if (!checked) co_return refuse(PluginApiError{500, "catalog_unwritable", "The project could not be checked.", nullptr});
    if (!*checked) co_return refuse(checked->error());
    const std::string package_name = (*checked)->first;
    const LinkedSource source = (*checked)->second;

    // Taken only after the file-system checks, so a slow disk does not hold up other catalogue
    // requests.
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return unavailable();
    // The package name comes from the project's manifest and becomes the name in the catalogue, so
    // it must pass the store's naming rule first. The checked form in name is used from here on.
    auto name = PluginStore::check_name(package_name);
    if (!name) {
      co_return refuse({400, "invalid_name", "The project's package name cannot be filed.", name.error().message()});
    }
    // Looked up under the write lock that also covers the link below, so two requests for the same
    // name cannot both find it free.
    if (const PluginEntry* existing = (*catalog)->find_by_name(*name)) {
      json::Object details;
      details.set("hint", "remove it first, or rebuild it through its build route if it is the same project");
      details.set("plugin_id", existing->id.to_string());
      co_return refuse({409, "plugin_exists", fmt::format("A plugin named {} is already in the catalog.", existing->name),
                        json::Value(std::move(details))});
    }
    auto linked = (*catalog)->link(*name, source);
    if (!linked) co_return refuse(catalog_error_to_api(linked.error()));
    // The id was returned by link just above and the lock is still held, so the entry is present.
    // It is copied because the pointer must not be used after the unlock.
    PluginEntry entry = *(*catalog)->find(*linked);
    // From here on only the copy is used, so neither the event nor the start of the build happens
    // under the catalogue's lock.
    catalog->unlock();
    publish(PluginEvent::changed(entry.id, entry.name, fmt::format("{} was linked.", entry.name)));
    const std::string view = PluginCatalogEntry{entry, PluginState::building()}.to_json_text();
    // Kept for the log line below, because the entry is moved into the build job before it.
    const std::string filed = entry.name;
    core::plugins::spawn_plugin_build(services_.plugins, std::move(entry));
    kApiLog.info("{}: linked; building.", filed);
    co_return json_reply(202, view);
  }

  // ----- POST plugin/upload
  asio::awaitable<ApiReply> upload_plugin(ApiRequest request) const {
    // What the HTTP layer refuses before anything of the body is read.
    auto replace = read_override(request.query());
    // Refusals at this stage are plain text with status 400, unlike the JSON refusals further
    // down.
    if (!replace) co_return net::ServerResponse::text(400, replace.error());
    auto boundary = net::form_data_boundary(request.head.headers.get("Content-Type").value_or(""));
    if (!boundary) co_return net::ServerResponse::text(400, boundary.error().message());
    kApiLog.debug("POST /plugin/upload override={}", *replace ? "true" : "false");
    // A body that was already read in full is wrapped as a stream, so the reader below has a
    // single way of getting its input.
    if (!request.body_stream) request.body_stream = net::BodyStream::of_text(std::move(request.body));

    // The staging folder.
    files::FileSystem* file_system = nullptr;
    // The empty path is only a starting value; it is replaced inside the block, which exists to
    // limit how long the read lock is held.
    Result<fs::path, quant::algorithm::plugin::PluginStoreError> incoming = fs::path();
    {
      auto catalog = co_await s_.catalog.read();
      if (!catalog) co_return unavailable();
      // Only this pointer and the folder's result leave the block. The lock is released before the
      // body is read, so a slow client does not block changes to the catalogue.
      file_system = &(*catalog)->store().file_system();
      incoming = (*catalog)->store().incoming_dir();
    }
    if (!incoming) {
      const PluginApiError error{500, "catalog_unwritable", "The staging directory could not be created.",
                                 incoming.error().message()};
      co_return refuse(error);
    }

    // Up to the package part.
    UploadReader reader(request.body_stream, std::move(*boundary));
    // Three outcomes are possible: an error when the body cannot be read, no part when it ends
    // without a package, or the head of the part. The content is still unread at this point.
    auto part = co_await reader.find_package();
    if (!part) co_return refuse(part.error());
    if (!*part) {
      const PluginApiError error{400, "bad_upload", fmt::format("The body has no part named {}.", kPackagePart),
                                 "Send the package as multipart/form-data with the file in a part named `package`."};
      co_return refuse(error);
    }
    // A part without a file name becomes the empty text, which has no extension and is therefore
    // refused just below.
    const std::string file_name = (*part)->file_name.value_or("");
    const auto extension = package_extension(file_name);
    // Case does not matter: "algo.so" and "algo.SO" pass, "algo.tar.gz" has the extension "gz" and
    // is refused, and ".so" counts as having none. Refusing here means no staged file has been
    // created yet.
    if (!extension || !net::iequals(*extension, kLibraryExtension)) co_return refuse(unsupported_package(file_name));

    // Staged, chunk by chunk; from here on every refusal removes it before it is answered.
    const fs::path staged = *incoming / (services_.random->uuid_v4().to_string() + "." + std::string(kLibraryExtension));
    // The staged file is named by a random UUID and not by the client's file name, which keeps
    // uploads arriving at the same time apart.
    Staged stage(s_, *file_system, staged);
    // The guards taken inside are gone when this returns, so the removal below does not hold the
    // catalogue's or the factory's lock.
    auto outcome = co_await stage_and_install(stage, reader, *replace);
    if (outcome) co_return std::move(*outcome);
    const PluginApiError error = std::move(outcome.error());
    // Awaited before the reply, so a client that has received the refusal can rely on the removal
    // having been attempted already.
    co_await stage.remove();
    co_return refuse(error);
  }

  // A plain function, not a coroutine: it waits for nothing and gives the same refusal as a limit
  // reached while reading.
  net::ServerResponse upload_too_large() const { return refuse(package_too_large_error()); }

 private:
  // The staged upload: its file while it is written, and its removal on a refusal.
  class Staged {
   public:
    // Only records the path; the file does not exist until write_from creates it.
    Staged(const PluginServices& s, files::FileSystem& file_system, fs::path path)
        : s_(s), fs_(file_system), path_(std::move(path)) {}

    // Creates the file and copies the package's content into it as it arrives.
    asio::awaitable<Step<void>> write_from(UploadReader& reader) {
      // Failures of our own disk are a 500 with the system's text as details; failures of the
      // client's body keep the refusal the reader gave them.
      const auto staging_failure = [](const std::string& text) {
        return PluginApiError{500, "catalog_unwritable", "The upload could not be staged.", text};
      };
      // The job gets its own copy of the path, since it may still be running when this frame is
      // gone. The file becomes a shared pointer so that each later job can keep it alive in the
      // same way.
      auto created_job = s_.blocking->spawn(
          [fs = &fs_, path = path_]() -> Result<std::shared_ptr<files::WritableFile>, std::string> {
            auto file = fs->create(path);
            if (!file) return std::unexpected(file.error().message());
            return std::shared_ptr<files::WritableFile>(std::move(*file));
          });
      auto created = co_await created_job.join();
      if (!created || !*created) {
        co_return std::unexpected(staging_failure(created ? created->error() : "the staging job did not run"));
      }
      // Set only after the creation succeeded. If create fails, nothing is removed, so a file that
      // this upload did not make is left alone.
      created_ = true;
      std::shared_ptr<files::WritableFile> file = std::move(**created);
      for (;;) {
        // The next piece is requested only after the previous one has been written, so memory use
        // follows the size of a piece and not that of the package.
        auto piece = co_await reader.read_package();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        // An empty piece is the reader's sign that the part is complete, not an error.
        if (piece->empty()) break;
        // Copied: a job may outlive this frame when the server stops under it.
        auto written_job = s_.blocking->spawn([file, bytes = std::string(*piece)]() -> Status<std::string> {
          if (auto w = file->write(bytes); !w) return std::unexpected(w.error().message());
          return {};
        });
        auto written = co_await written_job.join();
        if (!written || !*written) {
          co_return std::unexpected(staging_failure(written ? written->error() : "the staging job did not run"));
        }
      }
      // Flushed and closed before the path is handed to the validation, which opens the library by
      // name. Both steps are checked because a late write error may show up only here.
      auto closed_job = s_.blocking->spawn([file]() -> Status<std::string> {
        if (auto synced = file->sync(); !synced) return std::unexpected(synced.error().message());
        if (auto closed = file->close(); !closed) return std::unexpected(closed.error().message());
        return {};
      });
      auto closed = co_await closed_job.join();
      if (!closed || !*closed) {
        co_return std::unexpected(staging_failure(closed ? closed->error() : "the staging job did not run"));
      }
      co_return Step<void>{};
    }

    const fs::path& path() const { return path_; }
    // The install moved the file into the store.
    void moved() { created_ = false; }

    // Removes the file (it may be gone already; a failure is ignored), awaited before the
    // refusal goes out.
    asio::awaitable<void> remove() {
      // Nothing to do when the file was never created or has already been moved into the store.
      if (!created_) co_return;
      // Cleared before the wait, so the destructor does not try a second removal if the coroutine
      // is torn down while the job runs.
      created_ = false;
      auto job = s_.blocking->spawn([fs = &fs_, path = path_] { (void)fs->remove(path); });
      (void)co_await job.join();
    }

    // A destructor cannot await, so the removal runs directly on the current thread instead of the
    // blocking pool.
    ~Staged() {
      // A handler torn down mid-way (the server stopping) leaves no staged file either.
      if (created_) (void)fs_.remove(path_);
    }

    // A copy would make two objects responsible for removing the same file.
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

   private:
    const PluginServices& s_;
    files::FileSystem& fs_;
    fs::path path_;
    // True from the creation of the file until it is removed or moved into the store: while it is
    // true, this object must clean up.
    bool created_ = false;
  };

  static PluginApiError unsupported_package(const std::string& file_name) {
    json::Object details;
    details.set("file_name", file_name);
    details.set("hint",
                "Python wheels and Java archives have no host in this engine; a native library built for another "
                "platform cannot be loaded here.");
    return {400, "unsupported_package",
            fmt::format("This engine loads native .{} libraries and nothing else.", kLibraryExtension),
            json::Value(std::move(details))};
  }

  // Writes the package into the staged file, validates it in a child and installs it: the 201
  // answer, or the refusal (the caller then removes the staged file).
  asio::awaitable<Step<net::ServerResponse>> stage_and_install(Staged& stage, UploadReader& reader, bool replace) const {
    // Reading and staging errors leave here unchanged, so a body over the limit is still answered
    // as 413.
    auto written = co_await stage.write_from(reader);
    if (!written) co_return std::unexpected(std::move(written.error()));

    // Checked in a child process, without any lock.
    auto validated = co_await validate(stage.path());
    if (!validated) {
      co_return std::unexpected(
          PluginApiError{400, "not_loadable", "That package is not a usable plugin.", std::move(validated.error())});
    }

    // Taken only after the child process has finished, because validation can last as long as its
    // deadline. The name is known only from the report, so the catalogue is first consulted here,
    // after the whole upload.
    auto catalog = co_await s_.catalog.write();
    if (!catalog) co_return std::unexpected(unavailable_error());
    auto name = PluginStore::check_name(validated->name);
    if (!name) {
      co_return std::unexpected(
          PluginApiError{400, "invalid_name", "The library's name cannot be filed.", name.error().message()});
    }
    std::optional<Uuid> replacing;
    if (const PluginEntry* existing = (*catalog)->find_by_name(*name)) {
      // Without override=true an existing name ends the upload with 409 and the id of the plug-in
      // in the way; nothing in the catalogue has changed.
      if (!replace) {
        json::Object details;
        details.set("hint", "upload again with ?override=true to replace it, or remove it first");
        details.set("plugin_id", existing->id.to_string());
        co_return std::unexpected(PluginApiError{
            409, "plugin_exists", fmt::format("A plugin named {} is already in the catalog.", existing->name),
            json::Value(std::move(details))});
      }
      const Uuid existing_id = existing->id;
      const std::string existing_name = existing->name;
      // A replacement must pass the same two checks as unload and remove: no build under way and
      // no run in flight bound to the old code.
      if ((*catalog)->get_state(existing_id).is(PluginState::Kind::Building)) {
        co_return std::unexpected(plugin_building_error(existing_name));
      }
      auto bound = co_await ensure_plugin_not_bound(**catalog, existing_id, existing_name);
      if (!bound) co_return std::unexpected(std::move(bound.error()));
      // Set only when the checks above have passed. It stays empty for a new name, and its
      // presence later decides whether a replacement or an addition is announced.
      replacing = existing_id;
    }
    // A starting value so the result can outlive the block below. It is not read as such: the
    // block either assigns it or leaves the coroutine.
    Result<Uuid, PluginCatalogError> installed = std::unexpected(PluginCatalogError::no_such_plugin(Uuid{}));
    {
      // Locked after the catalogue and released at the end of this block, while the catalogue's
      // lock is still held.
      auto factory = co_await s_.factory.write();
      if (!factory) co_return std::unexpected(unavailable_error());
      // Checked under the same factory lock as the install, so no other holder can register one of
      // these ids in between. A clash leaves the old plug-in in place.
      if (auto clash = (*catalog)->find_clash(**factory, *validated, replacing)) {
        co_return std::unexpected(PluginApiError{
            409, "algorithm_id_clash", "That package publishes an algorithm id that is already registered.", *clash});
      }
      installed = (*catalog)->install(**factory, *validated, stage.path(), false, UploadedSource{}, replacing);
    }
    if (!installed) co_return std::unexpected(catalog_error_to_api(installed.error()));
    // Must come before any further refusal, otherwise the caller would try to remove a file that
    // now belongs to the store.
    stage.moved();
    // Read back from the catalogue, because the reply should show the state and generation the
    // install really led to.
    auto view = (*catalog)->get(*installed);
    if (!view) co_return std::unexpected(no_such_plugin_error(*installed));
    core::plugins::announce_plugin_added(s_.bus, *s_.clock, view->entry, view->state, replacing.has_value());
    kApiLog.info("{}: {} as generation {}, {}.", view->entry.name, replacing ? "replaced" : "uploaded",
                 view->entry.generation, core::plugins::plugin_state_text(view->state));
    co_return json_reply(201, view->to_json_text());
  }

  // The report of the library, or the text of why it is not a usable plug-in.
  asio::awaitable<Result<Validated, std::string>> validate(const fs::path& library) const {
    // The job captures copies of what it needs, including a stop token taken now, and does not
    // refer to this frame.
    auto job = s_.blocking->spawn([program = s_.validator, library, limit = s_.validation_deadline,
                                   clock = s_.clock, stop = s_.shutdown->get_token()]() -> Result<Validated, std::string> {
      auto report = quant::algorithm::plugin::validate_in_child(program, library, limit, *clock, stop);
      if (!report) return std::unexpected(report.error().message());
      return std::move(*report);
    });
    auto joined = co_await job.join();
    // A job that did not run gives a text like any other, so the caller answers not_loadable in
    // both cases.
    if (!joined) co_return std::unexpected(std::string("the validating subprocess could not be waited for"));
    co_return std::move(*joined);
  }

  // What unload, reload and delete check under the catalogue's write lock before they change
  // anything: a copy of the entry, or the refusal of an id that is unknown, of a plug-in being
  // built, or of one that runs in flight bind.
  asio::awaitable<Step<PluginEntry>> free_to_change(const PluginCatalog& catalog, const Uuid& id) const {
    // The caller must hold the catalogue's write lock here and until its change is done, or the
    // answer may be out of date.
    const PluginEntry* found = catalog.find(id);
    if (found == nullptr) co_return std::unexpected(no_such_plugin_error(id));
    // Copied because callers still need the name and id for events and replies after the entry has
    // been unloaded or removed.
    PluginEntry entry = *found;
    if (catalog.get_state(id).is(PluginState::Kind::Building)) co_return std::unexpected(plugin_building_error(entry.name));
    auto bound = co_await ensure_plugin_not_bound(catalog, id, entry.name);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    co_return entry;
  }

  // The result of `change` on the catalogue, run with the factory's write lock held (taken after
  // the catalogue's, released before it); none when the factory is no longer to be had.
  template <class Change>
  asio::awaitable<std::optional<std::invoke_result_t<Change&, PluginCatalog&, AlgorithmFactory&>>> with_factory(
      PluginCatalog& catalog, Change change) const {
    // The guard belongs to this coroutine and is released when it ends, which places it inside the
    // caller's hold on the catalogue.
    auto factory = co_await s_.factory.write();
    if (!factory) co_return std::nullopt;
    // The change runs as an ordinary call without suspending. The handlers' lambdas capture the id
    // by reference, which works because the awaiting handler's frame stays alive meanwhile.
    co_return change(catalog, **factory);
  }

  // The runs in flight that bind any algorithm the plug-in publishes.
  asio::awaitable<std::vector<std::pair<Uuid, Uuid>>> runs_binding(const PluginCatalog& catalog, const Uuid& id) const {
    const std::vector<AlgorithmId> ids = catalog.published_ids(id);
    // Skips the question when the plug-in publishes nothing or no callback is set; the empty list
    // then counts as not bound.
    if (ids.empty() || !s_.runs_binding) co_return std::vector<std::pair<Uuid, Uuid>>{};
    co_return co_await s_.runs_binding(std::set<AlgorithmId>(ids.begin(), ids.end()));
  }

  asio::awaitable<Step<void>> ensure_plugin_not_bound(const PluginCatalog& catalog, const Uuid& id,
                                                      const std::string& name) const {
    // An empty list means free. With two runs the refusal reads "{name} is bound by 2 run(s) in
    // flight." and lists both, so the client knows what to stop.
    const auto runs = co_await runs_binding(catalog, id);
    if (runs.empty()) co_return Step<void>{};
    co_return std::unexpected(plugin_in_use_error(name, runs));
  }

  // A load that failed publishes `failed` before its refusal; other errors publish nothing.
  net::ServerResponse refuse_with_failed_event(const PluginEntry& entry, const PluginCatalogError& error) const {
    if (error.kind() == PluginCatalogError::Kind::NotLoadable) {
      publish(PluginEvent::failed(entry.id, entry.name, fmt::format("{} could not be loaded.", entry.name),
                                  error.reason()));
    }
    return refuse(catalog_error_to_api(error));
  }

  // `override` of the query: exactly "true" or "false", given at most once; other keys ignored.
  static Result<bool, std::string> read_override(std::string_view query) {
    struct UploadQuery {
      bool replace = false;
    };
    // Static, so the table is built on the first call and reused. The field's parser writes into a
    // fresh UploadQuery, whose default of false stands when the key is absent.
    static const std::array<service::QueryField<UploadQuery>, 1> kFields = {service::QueryField<UploadQuery>{
        "override", false, [](std::string_view text, UploadQuery& q) -> Status<> {
          // The comparison is exact: "TRUE", "1" and the empty text are refused instead of being
          // read as false.
          if (text != "true" && text != "false") return fail("provided string was not `true` or `false`");
          q.replace = text == "true";
          return {};
        }}};
    auto read = service::read_query<UploadQuery>(query, kFields, service::Repeated::refused);
    if (!read) return std::unexpected(fmt::format("{}: {}", service::kQueryRefusal, read.error()));
    return read->replace;
  }

  // The checks of a link before any lock: the package name and the source to file.
  static Step<std::pair<std::string, LinkedSource>> check_project(const LinkPluginRequest& request) {
    const fs::path given(request.project_dir);
    if (!given.is_absolute()) {
      return std::unexpected(PluginApiError{
          400, "invalid_project_dir", "A project is linked by absolute path.",
          "A relative path would be resolved against the engine's working directory, which a client cannot see."});
    }
    // Resolved before the checks below, so that they and the filed source refer to the same
    // canonical directory.
    auto canonical = core::plugins::canonical_project_dir(given);
    if (!canonical) {
      return std::unexpected(PluginApiError{400, "invalid_project_dir", "That path cannot be read.",
                                            fmt::format("{}: {}", request.project_dir, canonical.error())});
    }
    // The error-code overloads make a failed look-up count as false instead of throwing inside the
    // job.
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec)) {
      return std::unexpected(
          PluginApiError{400, "invalid_project_dir", "That path is not a directory.", canonical->string()});
    }
    if (!fs::is_regular_file(*canonical / "Cargo.toml", ec)) {
      return std::unexpected(PluginApiError{400, "not_a_rust_project", "Only a Rust project can be linked.",
                                            fmt::format("{} has no {}.", canonical->string(), "Cargo.toml")});
    }
    auto manifest = core::plugins::find_cargo_manifest(*canonical);
    // Covers two cases, a manifest that could not be read and one without a package name; the
    // details below say which one it was.
    if (!manifest || !manifest->package_name) {
      return std::unexpected(PluginApiError{400, "not_a_rust_project", "The project's manifest names no package.",
                                            manifest ? std::string("Cargo.toml names no package") : manifest.error().message()});
    }
    LinkedSource source;
    source.project_dir = *canonical;
    source.build_command = request.build_command.value_or(std::string(core::plugins::kDefaultBuildCommand));
    if (request.artifact) {
      source.artifact = fs::path(*request.artifact);
    } else {
      // Tried only when the request names no artifact. A failure refuses the link now, before
      // anything has been filed.
      auto inferred = core::plugins::infer_artifact_path(*canonical);
      if (!inferred) {
        return std::unexpected(PluginApiError{400, "not_a_rust_project",
                                              "Where the build leaves the artifact could not be inferred.",
                                              inferred.error().message()});
      }
      source.artifact = *inferred;
    }
    return std::pair{*manifest->package_name, std::move(source)};
  }

  void publish(const PluginEvent& event) const { core::plugins::publish_plugins_changed(event, s_.bus, *s_.clock); }

  // Reads the services' clock on each call, so a reply carries the time at which it was made.
  Instant now() const { return Instant(s_.clock->now_utc()); }
  net::ServerResponse refuse(const PluginApiError& error) const { return error.respond(now()); }

  // Kept as a value apart from the reply, because stage_and_install has to return an error while
  // the other handlers need a finished response.
  static PluginApiError unavailable_error() {
    return {503, "catalog_unavailable", "The plugin catalog is shutting down.", nullptr};
  }
  net::ServerResponse unavailable() const { return refuse(unavailable_error()); }

  // Must stay declared before s_: members are initialised in declaration order, and s_ refers to
  // the object this one keeps alive.
  PluginRouteServices services_;
  const PluginServices& s_;
};

}  // namespace

// Maps the kind of a catalogue error to a status and a code. Conflicts with the current state give
// 409, a library that cannot be loaded 400, an unknown id 404 and a failed write 500.
PluginApiError catalog_error_to_api(const PluginCatalogError& error) {
  using Kind = PluginCatalogError::Kind;
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind. The return after it answers any value that matches no case.
  switch (error.kind()) {
    case Kind::NoSuchPlugin:
      return no_such_plugin_error(error.id());
    case Kind::Building:
      return plugin_building_error(error.name());
    case Kind::AlreadyLoaded:
      return {409, "already_loaded", error.message(), nullptr};
    case Kind::NotLoaded:
      return {409, "not_loaded", error.message(), nullptr};
    case Kind::NotLoadable:
      return {400, "not_loadable", fmt::format("{} could not be loaded.", error.name()), error.reason()};
    case Kind::NotLinked:
      return {409, "not_linked", error.message(), "only a linked project can be built; upload a new package instead"};
    case Kind::Store:
      return {500, "catalog_unwritable", "The catalog could not be written.", error.reason()};
    case Kind::AlgorithmIdClash:
      return {409, "algorithm_id_clash", "An algorithm id is already registered.", error.reason()};
  }
  return {500, "catalog_unwritable", error.message(), nullptr};
}

Result<PluginHandlers> plugin_handlers(PluginRouteServices services) {
  if (!services.plugins) return fail("the plug-in routes have no plug-in services");
  if (!services.random) return fail("the plug-in routes have no random source");
  // Used only for the check on the next line, before the services are moved into Routes.
  const auto& s = *services.plugins;
  if (!s.clock || s.blocking == nullptr) return fail("the plug-in services lack a clock or a blocking pool");
  // The handlers hold this object by shared pointer, so it lives as long as the last copy of any
  // of them.
  auto routes = std::make_shared<Routes>(std::move(services));
  // Turns a member function into a handler. All the route methods take the request by value, so
  // one wrapper fits them.
  const auto bind = [routes](auto method) -> service::Handler {
    // The coroutine reaches routes and method through this closure and not through its own frame,
    // so the handler must stay alive until the request it started has finished.
    return [routes, method](ApiRequest request) -> asio::awaitable<ApiReply> {
      co_return co_await ((*routes).*method)(std::move(request));
    };
  };
  PluginHandlers h;
  h.list_plugins = bind(&Routes::list_plugins);
  h.link_plugin = bind(&Routes::link_plugin);
  h.reload_all_plugins = bind(&Routes::reload_all_plugins);
  h.get_plugin = bind(&Routes::get_plugin);
  h.remove_plugin = bind(&Routes::remove_plugin);
  h.load_plugin = bind(&Routes::load_plugin);
  h.unload_plugin = bind(&Routes::unload_plugin);
  h.reload_plugin = bind(&Routes::reload_plugin);
  h.build_plugin = bind(&Routes::build_plugin);
  h.upload_plugin = bind(&Routes::upload_plugin);
  h.upload_too_large = [routes] { return routes->upload_too_large(); };
  return h;
}

}  // namespace qv::engine::api::plugin

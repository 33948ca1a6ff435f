/*
 * Plays a data service over HTTP for tests: a client posts the months it wants, polls the tasks it
 * gets back, and downloads a ready object from the address the poll gave. A poll moves a task one
 * step along its month's script, and that step decides both what the status reply announces and
 * how the download behaves. The server's handlers and the test's calls share one state behind one
 * mutex. Scripts, objects and overrides take effect from the next request, so they are set before
 * it.
 */
#include "quarvelline/testing/data_plane.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"

namespace qv::testing {

namespace {

// One task the stand-in opened.
struct Task {
  std::string month;
  std::size_t polls = 0;  // status polls that named it
  bool retired = false;   // replaced by a newer task of its month
};

// Sent in place of the object by a not_parquet step. The status reply announces the digest of this
// text, so the digest matches and only the content is wrong.
constexpr std::string_view kNotParquet = "this is not a parquet file";

// Announces the full length even where the caller then sends less or nothing, which is how the
// client can tell that the body is short.
std::string http_head(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", length);
}

}  // namespace

struct StandInDataPlane::Impl {
  Options options;
  std::unique_ptr<PeerServer> peer;
  mutable std::mutex mutex;
  std::map<std::string, std::string> objects;     // month -> bytes
  std::map<std::string, PlaneMonth> months;       // month -> script
  std::map<std::string, Task> tasks;              // task id -> task
  std::map<std::string, std::string> current;     // month -> latest task id
  std::map<std::string, PlaneStep> handed_out;    // object path -> step it serves
  std::vector<PeerReply> manifest_overrides;
  std::vector<PeerReply> status_overrides;
  std::size_t manifests_to_drop = 0;
  std::size_t next_id = 0;
  std::size_t next_url = 0;
  std::vector<RecordedRequest> manifests, polls, gets;

  // Takes the next override but keeps the last one in place: a list of A, B answers A, B, B and so
  // on. The list must not be empty, and the caller holds the mutex.
  static PeerReply take(std::vector<PeerReply>& list) {
    PeerReply r = list.front();
    if (list.size() > 1) list.erase(list.begin());
    return r;
  }

  // Answers in a fixed order of precedence: drops, then overrides, then the scripts. The request
  // is recorded before any of these, so a dropped one still shows in manifests().
  PeerReply manifest(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    manifests.push_back(request);
    // Comes before the overrides, so a dropped request uses none of them up.
    if (manifests_to_drop > 0) {
      --manifests_to_drop;
      return PeerReply::dropped();
    }
    if (!manifest_overrides.empty()) return take(manifest_overrides);
    auto body = json::parse_value(request.body);
    if (!body || !body->is_object()) return PeerReply::status_only(400);
    json::Array objects_out;
    std::uint64_t ready = 0, in_flight = 0, unavailable = 0, failed = 0;
    const json::Value* series = body->find("series");
    if (series == nullptr || !series->is_array()) return PeerReply::status_only(400);
    for (const json::Value& s : series->as_array()) {
      const json::Value* ms = s.find("months");
      if (ms == nullptr || !ms->is_array()) return PeerReply::status_only(400);
      for (const json::Value& m : ms->as_array()) {
        if (!m.is_string()) return PeerReply::status_only(400);
        const std::string month = m.as_string();
        std::string id;
        const auto had = current.find(month);
        // A month asked for again keeps its task unless new_task_ids_on_reask is set; then the old
        // task is retired and a new one takes over its poll count. The first id made ends in
        // 000000000001.
        if (had != current.end() && !options.new_task_ids_on_reask) {
          id = had->second;
        } else {
          id = fmt::format("00000000-0000-4000-8000-{:012}", ++next_id);
          if (had != current.end()) tasks[had->second].retired = true;
          Task task;
          task.month = month;
          if (had != current.end()) task.polls = tasks[had->second].polls;  // its script goes on
          tasks[id] = task;
          // Overwrites the id that `had` points to, so the old task has to be retired and its
          // polls copied before this.
          current[month] = id;
        }
        const auto scripted = months.find(month);
        // A month without a script is accepted as in_flight, and its first poll then finds it
        // ready.
        const std::string state = scripted != months.end() ? scripted->second.accepted_state : "in_flight";
        if (state == "ready") ++ready;
        if (state == "in_flight") ++in_flight;
        if (state == "unavailable") ++unavailable;
        if (state == "failed") ++failed;
        json::Object o;
        o.set("series", json::Value("BTCUSDT-1h"));
        o.set("month", json::Value(month));
        o.set("task_id", json::Value(id));
        o.set("state", json::Value(state));
        objects_out.emplace_back(std::move(o));
      }
    }
    json::Object reply;
    // The count is read here because the next line moves the array away.
    reply.set("total", json::Value(static_cast<std::uint64_t>(objects_out.size())));
    reply.set("objects", json::Value(std::move(objects_out)));
    reply.set("ready", json::Value(ready));
    reply.set("in_flight", json::Value(in_flight));
    reply.set("unavailable", json::Value(unavailable));
    reply.set("failed", json::Value(failed));
    return PeerReply::ok(json::dump(json::Value(std::move(reply))));
  }


  // Ids that are unknown or retired are left out of the reply rather than refused, so a client
  // that polls a replaced task simply finds it absent.
  PeerReply status(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    polls.push_back(request);
    if (!status_overrides.empty()) return take(status_overrides);
    auto body = json::parse_value(request.body);
    const json::Value* ids = body ? body->find("ids") : nullptr;
    if (ids == nullptr || !ids->is_array()) return PeerReply::status_only(400);
    json::Array out;
    for (const json::Value& idv : ids->as_array()) {
      if (!idv.is_string()) continue;
      const auto found = tasks.find(idv.as_string());
      if (found == tasks.end() || found->second.retired) continue;
      Task& task = found->second;
      const auto scripted = months.find(task.month);
      const std::vector<PlaneStep> steps =
          scripted != months.end() ? scripted->second.steps : std::vector<PlaneStep>{PlaneStep::ready()};
      // The last step repeats: with two steps, polls 0, 1 and 2 take steps 0, 1 and 1. A scripted
      // month needs at least one step.
      const PlaneStep step = steps[std::min(task.polls, steps.size() - 1)];
      ++task.polls;
      json::Object s;
      s.set("task_id", json::Value(found->first));
      s.set("state", json::Value(step.state));
      s.set("series", json::Value("BTCUSDT-1h"));
      s.set("month", json::Value(task.month));
      if (step.reason) s.set("reason", json::Value(*step.reason));
      if (step.state == "ready") {
        // object() uses the same fallback text, so the size and digest announced fit what is sent
        // even for a month nobody served.
        const std::string bytes = objects.count(task.month) ? objects[task.month] : std::string("missing");
        // Each ready poll gets a new path bound to the step of that poll, so an earlier address
        // keeps its behaviour after the script has moved on.
        const std::string path = fmt::format("/objects?u={}", ++next_url);
        handed_out[path] = step;
        handed_out[path].reason = task.month;  // the month the path serves
        // For other_month only the key names another month; the path still serves the month of the
        // task.
        s.set("key", json::Value(key_of(step.object == PlaneStep::Object::other_month ? "1999-01" : task.month)));
        s.set("url", json::Value(peer->http_url(path)));
        s.set("expires_at", json::Value("2999-01-01T00:00:00Z"));
        const std::uint64_t size = bytes.size();
        // An oversize object is announced at half its length: 1000 bytes are given as 500, and the
        // download then sends all 1000.
        s.set("bytes", json::Value(step.object == PlaneStep::Object::oversize ? size / 2 : size));
        if (step.object != PlaneStep::Object::no_sha256) {
          std::string digest = sha256_hex(bytes);
          // Still a well-formed digest, but of the bytes with one character added, so it does not
          // match the download.
          if (step.object == PlaneStep::Object::wrong_digest) digest = sha256_hex(bytes + "x");
          if (step.object == PlaneStep::Object::not_parquet) digest = sha256_hex(kNotParquet);
          s.set("sha256", json::Value(digest));
        }
      }
      out.emplace_back(std::move(s));
    }
    json::Object reply;
    reply.set("tasks", json::Value(std::move(out)));
    return PeerReply::ok(json::dump(json::Value(std::move(reply))));
  }

  PeerReply object(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    gets.push_back(request);
    // Looked up by the whole target, query included, since the number in the query is what tells
    // the paths apart.
    const auto found = handed_out.find(request.target);
    if (found == handed_out.end()) return PeerReply::status_only(404);
    const PlaneStep& step = found->second;
    const std::string month = step.reason.value_or("");
    // Read at download time, not at the poll: an object replaced in between no longer fits the
    // digest already announced.
    std::string bytes = objects.count(month) ? objects[month] : std::string("missing");
    using O = PlaneStep::Object;
    switch (step.object) {
      case O::forbidden: return PeerReply::status_only(403);
      // For 1000 bytes the head promises 1000 and 500 follow before the connection is cut.
      case O::truncated: return PeerReply::cut(http_head(bytes.size()) + bytes.substr(0, bytes.size() / 2));
      case O::stall_after_head: return PeerReply::raw(http_head(bytes.size()));
      case O::no_answer: return PeerReply::stalled();
      case O::not_parquet: return PeerReply::ok(std::string(kNotParquet), "application/octet-stream");
      // The remaining kinds misstate only the status reply, so their bytes go out whole.
      default: return PeerReply::ok(std::move(bytes), "application/octet-stream");
    }
  }
};

Result<std::unique_ptr<StandInDataPlane>> StandInDataPlane::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  PeerServer::Options peer_options;
  peer_options.tls = options.tls;
  auto peer = PeerServer::start(peer_options);
  if (!peer) return std::unexpected(peer.error());
  impl->peer = std::move(*peer);
  // The handlers get a plain pointer, because a shared one would tie the Impl to the peer it owns
  // and neither would be freed. The destructor stops the peer first, which keeps the pointer good.
  Impl* raw = impl.get();
  impl->peer->handle("POST", "/v1/manifest", [raw](const RecordedRequest& r) { return raw->manifest(r); });
  impl->peer->handle("POST", "/v1/tasks/status", [raw](const RecordedRequest& r) { return raw->status(r); });
  impl->peer->handle("GET", "/objects", [raw](const RecordedRequest& r) { return raw->object(r); });
  return std::unique_ptr<StandInDataPlane>(new StandInDataPlane(std::move(impl)));
}

StandInDataPlane::~StandInDataPlane() {
  // The peer is declared before the mutex and the maps its handlers use, so it would be destroyed
  // after them; it has to stop here first.
  if (impl_ && impl_->peer) impl_->peer->stop();
}

std::string StandInDataPlane::base_url() const {
  std::string url = impl_->peer->http_url("/");
  // Drops the closing slash so that a path such as /v1/manifest can be appended.
  url.pop_back();
  return url;
}

void StandInDataPlane::serve_object(const std::string& month, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->objects[month] = std::move(bytes);
}

void StandInDataPlane::script(std::vector<PlaneMonth> months) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the month's script but not the poll count of a task already open: after two polls,
  // the new script goes on from its third step.
  for (auto& m : months) impl_->months[m.month] = std::move(m);
}

void StandInDataPlane::override_manifest(std::vector<PeerReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // An empty list brings the scripted answers back.
  impl_->manifest_overrides = std::move(replies);
}

void StandInDataPlane::drop_next_manifests(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifests_to_drop = count;
}

void StandInDataPlane::override_status(std::vector<PeerReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->status_overrides = std::move(replies);
}

std::vector<RecordedRequest> StandInDataPlane::manifests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->manifests;
}
std::vector<RecordedRequest> StandInDataPlane::status_polls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->polls;
}
std::vector<RecordedRequest> StandInDataPlane::object_gets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->gets;
}
std::vector<RecordedRequest> StandInDataPlane::all_requests() const { return impl_->peer->requests(); }

// The latest task of the month, or nothing if no manifest has opened one.
std::optional<std::string> StandInDataPlane::task_of(const std::string& month) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->current.find(month);
  if (found == impl_->current.end()) return std::nullopt;
  return found->second;
}

PeerServer& StandInDataPlane::peer() { return *impl_->peer; }

std::string StandInDataPlane::key_of(const std::string& month) { return fmt::format("btc/BTCUSDT-1h-{}.parquet", month); }

std::string StandInDataPlane::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, 10 becoming 0a, so the 32 bytes of SHA-256 always give
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace qv::testing

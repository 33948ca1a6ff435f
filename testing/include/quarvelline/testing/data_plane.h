#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/testing/peer_server.h"

namespace qv::testing {

// What one task of the stand-in data plane reports at one status poll.
struct PlaneStep {
  std::string state = "ready";
  std::optional<std::string> reason{};
  // How a "ready" step's object answers at its URL (each poll hands out a fresh URL).
  enum class Object : std::uint8_t {
    correct,           // the month's bytes, with their digest
    wrong_digest,      // the bytes, with the digest of other bytes
    truncated,         // the head announces every byte, half of them come, then the connection closes
    stall_after_head,  // the head, then nothing
    no_answer,         // the request is read and never answered
    forbidden,         // 403
    oversize,          // the status announces half of the bytes; all of them come
    not_parquet,       // bytes that are no Parquet file, with their digest
    other_month,       // the key names another month than the task's
    no_sha256,         // the status carries no sha256
  };
  Object object = Object::correct;

  static PlaneStep ready(Object object = Object::correct) { return PlaneStep{"ready", std::nullopt, object}; }
  static PlaneStep in_flight() { return PlaneStep{"in_flight", std::nullopt, Object::correct}; }
  static PlaneStep of(std::string state, std::optional<std::string> reason = std::nullopt) {
    return PlaneStep{std::move(state), std::move(reason), Object::correct};
  }
};

// How the data plane answers for one month: the state it accepts the month in, then one step
// per status poll that names its task (the last step repeats).
struct PlaneMonth {
  std::string month;  // YYYY-MM
  std::string accepted_state = "in_flight";
  std::vector<PlaneStep> steps{PlaneStep::ready()};
};

struct DataPlaneOptions {
  std::optional<TlsIdentity> tls{};
  // A month asked for again gets a new task id; the old one is no longer reported.
  bool new_task_ids_on_reask = false;
};

// Stand-in for the cloud data plane on 127.0.0.1: POST /v1/manifest opens one task per month
// (scripted by month, otherwise ready at once with the month's object), POST /v1/tasks/status
// reports each task's scripted steps, GET /objects?u=N serves the objects in the step's mode,
// and /v1/events is the event socket, scripted through peer(). Records what it was asked.
class StandInDataPlane {
 public:
  using Options = DataPlaneOptions;
  static Result<std::unique_ptr<StandInDataPlane>> start(Options options = {});
  ~StandInDataPlane();
  StandInDataPlane(const StandInDataPlane&) = delete;
  StandInDataPlane& operator=(const StandInDataPlane&) = delete;

  std::string base_url() const;  // http(s)://127.0.0.1:<port>
  // The bytes of a month's object (YYYY-MM); months without bytes serve "missing".
  void serve_object(const std::string& month, std::string bytes);
  void script(std::vector<PlaneMonth> months);
  // Answers given to the manifest or status route instead of the scripted ones, in order (the
  // last repeats); an empty list goes back to the script.
  void override_manifest(std::vector<PeerReply> replies);
  void override_status(std::vector<PeerReply> replies);
  // The next `count` manifests are read and their connections closed without an answer; the
  // ones after them are answered as before.
  void drop_next_manifests(std::size_t count);

  // The requests of each route, in order of arrival.
  std::vector<RecordedRequest> manifests() const;
  std::vector<RecordedRequest> status_polls() const;
  std::vector<RecordedRequest> object_gets() const;
  std::vector<RecordedRequest> all_requests() const;
  // The current task id of a month (its latest), or none before the month was asked for.
  std::optional<std::string> task_of(const std::string& month) const;

  // The underlying peer, for the event socket's scripts and pushes.
  PeerServer& peer();

  // The object key the stand-in names for a month: "btc/BTCUSDT-1h-YYYY-MM.parquet".
  static std::string key_of(const std::string& month);
  // Lower-case hexadecimal SHA-256 of `bytes`.
  static std::string sha256_hex(std::string_view bytes);

  struct Impl;

 private:
  explicit StandInDataPlane(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::testing

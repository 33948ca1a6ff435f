#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/plugin_abi.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm::plugin {

// The methods of qv_instance_call.
enum class PluginMethod : std::uint32_t {
  validate = QV_METHOD_VALIDATE,
  setup = QV_METHOD_SETUP,
  step = QV_METHOD_STEP,
  parameters = QV_METHOD_PARAMETERS,
  indicators = QV_METHOD_INDICATORS,
  store_state = QV_METHOD_STORE_STATE,
  restore_state = QV_METHOD_RESTORE_STATE,
  fills = QV_METHOD_FILLS,
};
// "validate", "setup", "step", ... as the error texts name them.
std::string_view method_name(PluginMethod method);

enum class PluginLibraryErrorKind : std::uint8_t {
  Load,
  MissingExport,
  AbiMismatch,
  ManifestUnreadable,
  NoAlgorithms,
  Refused,
  Panicked,
  Failed,
  ReplyUnreadable,
};

// Why a plug-in library could not be loaded, or why a call into it failed.
class PluginLibraryError : public TabledError<PluginLibraryError, PluginLibraryErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::Load, "could not load {}: {}"},                                          // path, reason
      Form{Kind::MissingExport, "{} does not export {}"},                                 // path, symbol
      Form{Kind::AbiMismatch, "{} was built against ABI version {}, but this engine speaks {}"},  // path, found, ours
      Form{Kind::ManifestUnreadable, "the manifest of {} could not be read: {}"},         // path, reason
      Form{Kind::NoAlgorithms, "{} publishes no algorithms"},                             // path
      Form{Kind::Refused, "{}: the plugin refused: {}"},                                  // label, message
      Form{Kind::Panicked, "{}: the plugin panicked during {}"},                          // label, method
      Form{Kind::Failed, "{}: {} failed with status {}"},                                 // label, method, status
      Form{Kind::ReplyUnreadable, "{}: the plugin's reply to {} could not be read: {}"},  // label, method, reason
  };

  static PluginLibraryError load(std::string path, std::string reason) {
    return {of<Kind::Load>, std::move(path), std::move(reason)};
  }
  static PluginLibraryError missing_export(std::string path, std::string symbol) {
    return {of<Kind::MissingExport>, std::move(path), std::move(symbol)};
  }
  static PluginLibraryError abi_mismatch(std::string path, std::uint32_t found) {
    PluginLibraryError e{of<Kind::AbiMismatch>, std::move(path), found, QV_ABI_VERSION};
    e.number_ = static_cast<std::int64_t>(found);
    return e;
  }
  static PluginLibraryError manifest_unreadable(std::string path, std::string reason) {
    return {of<Kind::ManifestUnreadable>, std::move(path), std::move(reason)};
  }
  static PluginLibraryError no_algorithms(std::string path) { return {of<Kind::NoAlgorithms>, std::move(path)}; }
  static PluginLibraryError refused(std::string label, std::string message) {
    return {of<Kind::Refused>, std::move(label), std::move(message)};
  }
  static PluginLibraryError panicked(std::string label, std::string method) {
    return {of<Kind::Panicked>, std::move(label), std::move(method)};
  }
  static PluginLibraryError failed(std::string label, std::string method, std::int32_t status) {
    PluginLibraryError e{of<Kind::Failed>, std::move(label), std::move(method), status};
    e.number_ = status;
    return e;
  }
  static PluginLibraryError reply_unreadable(std::string label, std::string method, std::string reason) {
    return {of<Kind::ReplyUnreadable>, std::move(label), std::move(method), std::move(reason)};
  }

  // The path (library errors) or the label (call errors).
  const std::string& subject() const { return word(0); }
  // The reason, symbol, message or method name.
  const std::string& detail() const {
    return kind() == Kind::AbiMismatch || kind() == Kind::NoAlgorithms ? no_word() : word(1);
  }
  // The status of Failed; the ABI found of AbiMismatch.
  std::int64_t number() const { return number_; }

  friend bool operator==(const PluginLibraryError&, const PluginLibraryError&) = default;

 private:
  using TabledError::TabledError;

  std::int64_t number_ = 0;
};

// What qv_manifest publishes.
struct Manifest {
  std::string name;
  std::uint32_t abi_version = 0;
  std::string sdk_version;
  std::vector<sdk::quant::algorithm::Definition> algorithms;

  // One JSON object (white space around it allowed); unknown keys are ignored, a missing
  // required key or a repeated key fails with the reader's text.
  static Result<Manifest> from_json(std::string_view text);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A loaded plug-in library, shared by reference counting between the catalogue and every
// algorithm built from it; the library leaves the process when the last holder lets go.
// Calls on different instances may run on different threads at once; calls on one instance
// come one at a time from its owner.
class PluginLibrary {
 public:
  // Loads the file (dlopen, RTLD_NOW | RTLD_LOCAL), resolves the exports, checks the ABI and
  // reads the manifest. Every failure unmaps the file before the error is returned.
  static Result<std::shared_ptr<PluginLibrary>, PluginLibraryError> load(const std::filesystem::path& path);

  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  // Withdraws the log sink (a library that will not promise to stop calling it stays mapped
  // for good), then unmaps the library.
  ~PluginLibrary();

  const std::filesystem::path& path() const { return path_; }
  // The manifest's name, else the file's stem.
  const std::string& name() const { return name_; }
  const std::vector<sdk::quant::algorithm::Definition>& algorithms() const { return algorithms_; }
  const std::string& sdk_version() const { return sdk_version_; }
  // The manifest's number (stored and shown, not checked).
  std::uint32_t abi_version() const { return abi_version_; }
  bool exports_log_sink() const { return set_log_sink_ != nullptr; }

  // Hands the library the engine's log sink, when it exports qv_set_log_sink.
  void install_log_sink();

  // A new instance of `definition` with its parameters (compact JSON, keys in ascending order;
  // none: empty input) and seed.
  Result<void*, PluginLibraryError> new_instance(const sdk::quant::algorithm::Definition& definition,
                                                 const std::optional<json::Value>& parameters, std::uint64_t seed) const;
  // Calls `method` with an 8192-byte reply buffer, retrying once when the library asks for more
  // room (at most QV_MAX_BUFFER_BYTES).
  Result<std::vector<std::uint8_t>, PluginLibraryError> call(void* instance, PluginMethod method, std::string_view label,
                                                             std::span<const std::uint8_t> input) const;
  // qv_instance_free; a refusal is logged.
  void release_instance(void* instance, std::string_view label) const;

  // The raw call export, for the step path that keeps its own buffers.
  qv_instance_call_fn instance_call() const { return instance_call_; }
  // The error of a nonzero status, as `call` builds it: -6 Refused with the reply's text, -7
  // Panicked, anything else Failed.
  static PluginLibraryError status_error(std::int32_t status, std::string_view label, PluginMethod method,
                                         std::span<const std::uint8_t> reply);

 private:
  PluginLibrary() = default;
  Status<PluginLibraryError> handshake();

  void* module_ = nullptr;
  std::filesystem::path path_;
  std::string display_;
  std::string name_;
  std::vector<sdk::quant::algorithm::Definition> algorithms_;
  std::string sdk_version_;
  std::uint32_t abi_version_ = 0;
  bool sink_installed_ = false;

  qv_abi_version_fn abi_version_fn_ = nullptr;
  qv_manifest_fn manifest_ = nullptr;
  qv_instance_new_fn instance_new_ = nullptr;
  qv_instance_call_fn instance_call_ = nullptr;
  qv_instance_free_fn instance_free_ = nullptr;
  qv_set_log_sink_fn set_log_sink_ = nullptr;
};

// The engine's log sink as handed to plug-ins: one ALGORITHM event "{target}: {message}",
// both texts made valid UTF-8 with their control characters escaped. Never throws.
extern "C" void plugin_log_sink(std::uint32_t level, const std::uint8_t* target, std::uint64_t target_len,
                                const std::uint8_t* message, std::uint64_t message_len) noexcept;

// Foreign text made fit for a log line: invalid UTF-8 replaced, control characters (C0, DEL,
// C1) and backslashes escaped (\n, \r, \t, \\, \x1b, \u{85}).
std::string escape_foreign_text(std::string_view text);

}  // namespace qv::engine::quant::algorithm::plugin

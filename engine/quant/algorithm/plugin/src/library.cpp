/*
 * Loads a plug-in shared library, checks that it speaks the engine's ABI, and carries calls over a
 * C boundary to the algorithm instances it makes. load() opens the file, resolves its exports and
 * runs handshake(), so a caller gets a library only once its manifest has been accepted.
 * new_instance() then yields an opaque handle for call() and finally release_instance(), and
 * failing statuses from the first two become PluginLibraryError values. The library's own log
 * events arrive through plugin_log_sink(), which the destructor withdraws before it unmaps the
 * code.
 */
#include "quarvelline/engine/quant/algorithm/plugin/library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "plugin_log.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/text.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::engine::quant::algorithm::plugin {

namespace {

// Size of the first buffer offered for a manifest or a reply. A longer answer costs a second call
// with a buffer of the size the library asked for.
constexpr std::size_t kFirstReply = 8192;

// An empty name is acceptable because handshake() then falls back to the file's stem.
auto json_description_of_manifest() {
  return json::record<Manifest>("Manifest", json::defaulted_field("name", &Manifest::name),
                                json::field("abi_version", &Manifest::abi_version),
                                json::field("sdk_version", &Manifest::sdk_version),
                                json::field("algorithms", &Manifest::algorithms));
}

// Yields null when the module lacks the symbol. The caller must name the function type that
// matches the export, since nothing checks the cast.
template <class Fn>
Fn resolve(void* module, const char* symbol) {
  return reinterpret_cast<Fn>(::dlsym(module, symbol));
}

// Copies the bytes as they are, valid UTF-8 or not, so status_error() escapes the result before
// putting it into an error.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Makes room for what a library asks for; false when it asks beyond the cap.
bool within_cap(std::uint64_t needed) { return needed <= QV_MAX_BUFFER_BYTES; }

}  // namespace

// Read here only; found by argument-dependent lookup.
auto json_description(json::type_t<Manifest>) { return json_description_of_manifest(); }

// Names used in errors and log lines. The switch has no default, so compilers that warn about
// unhandled enumerators can point out a newly added method.
std::string_view method_name(PluginMethod method) {
  switch (method) {
    case PluginMethod::validate: return "validate";
    case PluginMethod::setup: return "setup";
    case PluginMethod::step: return "step";
    case PluginMethod::parameters: return "parameters";
    case PluginMethod::indicators: return "indicators";
    case PluginMethod::store_state: return "store_state";
    case PluginMethod::restore_state: return "restore_state";
    case PluginMethod::fills: return "fills";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

Result<Manifest> Manifest::from_json(std::string_view text) { return json::from_text<Manifest>(text); }

// Makes text from a library fit for a single log line: control characters become visible escapes
// and other valid UTF-8 passes through. Backslashes are doubled so that a literal \n in the text
// stays distinct from an escaped line break.
std::string escape_foreign_text(std::string_view text) {
  const std::string valid = qv::text::replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));  // C1 control
      i += 2;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          // Bytes of 0x80 and above land here too, which keeps multi-byte characters whole.
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

// Called by the library, possibly from its own threads, hence the C linkage and the ban on
// exceptions leaving it. A null pointer or a zero length counts as empty text, and an unknown
// level is logged as trace.
extern "C" void plugin_log_sink(std::uint32_t level, const std::uint8_t* target, std::uint64_t target_len,
                                const std::uint8_t* message, std::uint64_t message_len) noexcept {
  try {
    const std::string_view target_text =
        target == nullptr || target_len == 0 ? std::string_view{}
                                             : std::string_view(reinterpret_cast<const char*>(target), target_len);
    const std::string_view message_text =
        message == nullptr || message_len == 0 ? std::string_view{}
                                               : std::string_view(reinterpret_cast<const char*>(message), message_len);
    qv::log::Level at = qv::log::Level::trace;
    switch (level) {
      case QV_LOG_ERROR: at = qv::log::Level::error; break;
      case QV_LOG_WARN: at = qv::log::Level::warn; break;
      case QV_LOG_INFO: at = qv::log::Level::info; break;
      case QV_LOG_DEBUG: at = qv::log::Level::debug; break;
      default: break;
    }
    // Tested before the escaping, so a disabled level costs no allocation.
    if (!kPluginLog.enabled(at)) return;
    kPluginLog.log(at, "{}: {}", escape_foreign_text(target_text), escape_foreign_text(message_text));
  } catch (...) {
    // Nothing may unwind into the library's frames; the event is lost.
  }
}

Result<std::shared_ptr<PluginLibrary>, PluginLibraryError> PluginLibrary::load(const std::filesystem::path& path) {
  std::string file = path.string();
  const std::string display = file;
  if (!file.empty() && file.back() == '\0') file.pop_back();  // one terminating zero is used as it stands
  if (file.find('\0') != std::string::npos) {
    return std::unexpected(PluginLibraryError::load(display, "interior zero element in parameter"));
  }
  // dlopen looks a bare name up on the library search path; a plug-in is always a file.
  if (file.find('/') == std::string::npos) file = "./" + file;
  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of in the middle of a later call.
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so plug-ins exporting the same
  // qv_ names do not bind to each other.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(PluginLibraryError::load(
        display, reason != nullptr ? fmt::format("dlopen failed: {}", reason) : "dlopen failed, but the system did not say why"));
  }
  // Once module_ is set the object owns the handle, and each early return below closes it through
  // the destructor.
  std::shared_ptr<PluginLibrary> library(new PluginLibrary());
  library->module_ = module;
  library->path_ = path;
  library->display_ = display;
  const char* required[] = {"qv_abi_version", "qv_manifest", "qv_instance_new", "qv_instance_call", "qv_instance_free"};
  void* found[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    found[i] = ::dlsym(module, required[i]);
    if (found[i] == nullptr) {
      auto error = PluginLibraryError::missing_export(display, required[i]);
      library.reset();  // unmaps the file
      return std::unexpected(std::move(error));
    }
  }
  library->abi_version_fn_ = resolve<qv_abi_version_fn>(module, "qv_abi_version");
  library->manifest_ = resolve<qv_manifest_fn>(module, "qv_manifest");
  library->instance_new_ = resolve<qv_instance_new_fn>(module, "qv_instance_new");
  library->instance_call_ = resolve<qv_instance_call_fn>(module, "qv_instance_call");
  library->instance_free_ = resolve<qv_instance_free_fn>(module, "qv_instance_free");
  // Not among the required exports, so this may be null; install_log_sink() checks for that.
  library->set_log_sink_ = resolve<qv_set_log_sink_fn>(module, "qv_set_log_sink");
  if (auto shaken = library->handshake(); !shaken) {
    auto error = std::move(shaken.error());
    library.reset();
    return std::unexpected(std::move(error));
  }
  return library;
}

// The ABI version is compared before qv_manifest is called, because the signatures used for the
// other exports hold only for a matching ABI.
Status<PluginLibraryError> PluginLibrary::handshake() {
  const std::uint32_t abi = abi_version_fn_();
  if (abi != QV_ABI_VERSION) return std::unexpected(PluginLibraryError::abi_mismatch(display_, abi));
  std::vector<std::uint8_t> buffer(kFirstReply, 0);
  std::uint64_t needed = 0;
  std::int32_t status = manifest_(buffer.data(), buffer.size(), &needed);
  if (status == QV_STATUS_BUFFER_TOO_SMALL) {
    // The size comes from the library, so it is bounded before it drives an allocation.
    if (!within_cap(needed)) {
      return std::unexpected(PluginLibraryError::manifest_unreadable(
          display_, fmt::format("qv_manifest asked for {} bytes; a manifest may have at most {}", needed, QV_MAX_BUFFER_BYTES)));
    }
    buffer.assign(static_cast<std::size_t>(needed), 0);
    const std::uint64_t capacity = needed;
    status = manifest_(buffer.data(), capacity, &needed);
  }
  if (status != QV_STATUS_OK) {
    return std::unexpected(PluginLibraryError::manifest_unreadable(display_, fmt::format("qv_manifest returned {}", status)));
  }
  // A library can report success together with a length beyond the buffer, say 9000 bytes in 8192.
  // Parsing that many would read past the end, so the manifest is refused.
  if (needed > buffer.size()) {
    return std::unexpected(PluginLibraryError::manifest_unreadable(
        display_, fmt::format("qv_manifest reported {} bytes in a buffer of {}", needed, buffer.size())));
  }
  auto manifest = Manifest::from_json(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(needed)));
  if (!manifest) return std::unexpected(PluginLibraryError::manifest_unreadable(display_, manifest.error().message()));
  if (manifest->algorithms.empty()) return std::unexpected(PluginLibraryError::no_algorithms(display_));
  // One id names one algorithm: a manifest that names two with it could never be registered
  // whole, and is refused here, where the validating child sees it, rather than at every load.
  const auto& published = manifest->algorithms;
  // Each id is compared with those before it: for ids A, B, A the third entry finds the first. The
  // range is empty for the first entry.
  for (auto it = published.begin(); it != published.end(); ++it) {
    if (std::any_of(published.begin(), it, [&](const auto& earlier) { return earlier.id == it->id; })) {
      return std::unexpected(PluginLibraryError::manifest_unreadable(
          display_, fmt::format("it publishes the algorithm id {} more than once", it->id.to_string())));
    }
  }
  name_ = manifest->name;
  if (name_.empty()) name_ = path_.stem().string();
  algorithms_ = std::move(manifest->algorithms);
  sdk_version_ = std::move(manifest->sdk_version);
  abi_version_ = manifest->abi_version;
  kPluginLog.info("{}: loaded {} ({} algorithm(s)), ABI {}, SDK {}.", display_, escape_foreign_text(name_),
                  algorithms_.size(), abi_version_, escape_foreign_text(sdk_version_));
  return {};
}

// Instances must have been released before the last shared pointer goes, since their code is
// unmapped here.
PluginLibrary::~PluginLibrary() {
  if (module_ == nullptr) return;
  if (sink_installed_) {
    const std::int32_t withdrawn = set_log_sink_(nullptr);
    if (withdrawn != 0) {
      // Its threads may still call the sink: unmapping would pull the code out from under them.
      kPluginLog.warn("{}: would not withdraw the log sink (status {}); it stays mapped until the engine exits.",
                      display_, withdrawn);
      return;
    }
  }
  kPluginLog.debug("{}: closed; nothing holds it any more.", display_);
  ::dlclose(module_);
}

// Repeated calls do nothing once the sink is in place. After a refusal the flag stays false, so a
// later call tries again and the destructor has nothing to withdraw.
void PluginLibrary::install_log_sink() {
  if (set_log_sink_ == nullptr) {
    kPluginLog.debug("{}: no log sink; this plugin's events will not be recorded.", display_);
    return;
  }
  if (sink_installed_) return;
  const std::int32_t status = set_log_sink_(&plugin_log_sink);
  if (status != 0) {
    kPluginLog.warn("{}: refused the log sink with status {}.", display_, status);
    return;
  }
  sink_installed_ = true;
}

// The handle belongs to the caller, who must hand it to release_instance(). Absent parameters are
// passed as zero bytes, which differs from a JSON null, passed as the four bytes of its text.
Result<void*, PluginLibraryError> PluginLibrary::new_instance(const sdk::quant::algorithm::Definition& definition,
                                                              const std::optional<json::Value>& parameters,
                                                              std::uint64_t seed) const {
  std::string text;
  text.reserve(128);
  if (parameters) text = json::dump(*parameters);
  void* instance = nullptr;
  const std::int32_t status =
      instance_new_(definition.id.uuid().bytes().data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                    text.size(), seed, &instance);
  if (status != QV_STATUS_OK) {
    // This export has no reply buffer, so a refusal carries no reason.
    if (status == QV_STATUS_REFUSED) return std::unexpected(PluginLibraryError::refused(definition.name, ""));
    if (status == QV_STATUS_PANICKED) return std::unexpected(PluginLibraryError::panicked(definition.name, "qv_instance_new"));
    return std::unexpected(PluginLibraryError::failed(definition.name, "qv_instance_new", status));
  }
  kPluginLog.trace("{}: {} instance created.", display_, definition.name);
  return instance;
}

// Only a refusal uses the reply, as the library's own reason; the other statuses ignore its bytes.
PluginLibraryError PluginLibrary::status_error(std::int32_t status, std::string_view label, PluginMethod method,
                                               std::span<const std::uint8_t> reply) {
  if (status == QV_STATUS_REFUSED) return PluginLibraryError::refused(std::string(label), escape_foreign_text(text_of(reply)));
  if (status == QV_STATUS_PANICKED) return PluginLibraryError::panicked(std::string(label), std::string(method_name(method)));
  return PluginLibraryError::failed(std::string(label), std::string(method_name(method)), status);
}

// Sends one request and returns the reply bytes. A 20000-byte reply does not fit the first 8192,
// so the library asks for 20000 and the same request is made again; the method therefore has to
// tolerate being called twice for one request.
Result<std::vector<std::uint8_t>, PluginLibraryError> PluginLibrary::call(void* instance, PluginMethod method,
                                                                          std::string_view label,
                                                                          std::span<const std::uint8_t> input) const {
  std::vector<std::uint8_t> buffer(kFirstReply, 0);
  std::uint64_t length = 0;
  const auto method_number = static_cast<std::uint32_t>(method);
  std::int32_t status =
      instance_call_(instance, method_number, input.data(), input.size(), buffer.data(), buffer.size(), &length);
  if (status == QV_STATUS_BUFFER_TOO_SMALL) {
    if (!within_cap(length)) {
      kPluginLog.warn("{}: asked for {} bytes for its reply to {}; replies are capped at {} bytes.", label, length,
                      method_name(method), QV_MAX_BUFFER_BYTES);
      return std::unexpected(PluginLibraryError::failed(std::string(label), std::string(method_name(method)), status));
    }
    buffer.assign(static_cast<std::size_t>(length), 0);
    // Cleared so that a second call that leaves the length unwritten yields an empty reply, not
    // the size asked for earlier.
    length = 0;
    // There is no third attempt: if the buffer is still too small, the status becomes an ordinary
    // failure.
    status = instance_call_(instance, method_number, input.data(), input.size(), buffer.data(), buffer.size(), &length);
  }
  // The reported length is clamped to the buffer, so 9000 reported in 8192 gives 8192 bytes. This
  // comes before the status check because a refusal's reason is read from the same bytes.
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
  if (status != QV_STATUS_OK) return std::unexpected(status_error(status, label, method, {buffer.data(), taken}));
  buffer.resize(taken);
  return buffer;
}

// A failed release is only logged, as the caller gets no result to act on.
void PluginLibrary::release_instance(void* instance, std::string_view label) const {
  const std::int32_t status = instance_free_(instance);
  if (status != 0) kPluginLog.error("{}: {} refused to release an instance (status {}).", display_, label, status);
}

}  // namespace qv::engine::quant::algorithm::plugin

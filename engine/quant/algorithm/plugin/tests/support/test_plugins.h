// The test plug-in libraries (tests/libraries/variant_plugin.c, one file per variant) and the probe
// through which a test scripts the library the engine loaded and reads what it was handed.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::engine::quant::algorithm::plugin::testing {

inline std::filesystem::path variant(std::string_view name) {
  return std::filesystem::path(QV_TEST_PLUGINS) / ("libvariant_" + std::string(name) + ".so");
}

inline std::filesystem::path validator() { return QV_PLUGIN_VALIDATOR; }

// A second handle on a library the engine has loaded (never loads it itself); closed on release,
// so that the engine's handle decides when the library leaves.
class Probe {
 public:
  explicit Probe(const std::filesystem::path& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("the library is not loaded: " + path.string());
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { ::dlclose(handle_); }

  // Whether the file is mapped in this process.
  static bool loaded(const std::filesystem::path& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) ::dlclose(h);
    return h != nullptr;
  }

  void set_reply(std::uint32_t method, std::string_view bytes) const {
    fn<void (*)(std::uint32_t, const std::uint8_t*, std::uint64_t)>("qvt_set_reply")(
        method, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  void set_reply(std::uint32_t method, const std::vector<std::uint8_t>& bytes) const {
    set_reply(method, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void set_status(std::uint32_t method, std::int32_t status) const {
    fn<void (*)(std::uint32_t, std::int32_t)>("qvt_set_status")(method, status);
  }
  void set_ask(std::uint32_t method, std::uint64_t needed, bool always) const {
    fn<void (*)(std::uint32_t, std::uint64_t, int)>("qvt_set_ask")(method, needed, always ? 1 : 0);
  }
  void set_lie(std::uint32_t method, std::uint64_t claimed) const {
    fn<void (*)(std::uint32_t, std::uint64_t)>("qvt_set_lie")(method, claimed);
  }
  void set_withdraw_status(std::int32_t status) const { fn<void (*)(std::int32_t)>("qvt_set_withdraw_status")(status); }
  std::uint64_t calls(std::uint32_t method) const { return fn<std::uint64_t (*)(std::uint32_t)>("qvt_calls")(method); }
  std::uint64_t capacity(std::uint32_t method, std::uint64_t call) const {
    return fn<std::uint64_t (*)(std::uint32_t, std::uint64_t)>("qvt_capacity")(method, call);
  }
  std::uint64_t manifest_capacity(std::uint64_t call) const {
    return fn<std::uint64_t (*)(std::uint64_t)>("qvt_manifest_capacity")(call);
  }
  std::uint64_t last_seed() const { return fn<std::uint64_t (*)()>("qvt_last_seed")(); }
  std::string last_input(std::uint32_t method) const {
    std::uint64_t len = 0;
    const std::uint8_t* at = fn<const std::uint8_t* (*)(std::uint32_t, std::uint64_t*)>("qvt_last_input")(method, &len);
    return std::string(reinterpret_cast<const char*>(at), len);
  }
  std::string last_params() const {
    std::uint64_t len = 0;
    const std::uint8_t* at = fn<const std::uint8_t* (*)(std::uint64_t*)>("qvt_last_params")(&len);
    return std::string(reinterpret_cast<const char*>(at), len);
  }
  std::int64_t live_instances() const { return fn<std::int64_t (*)()>("qvt_live_instances")(); }
  // Logs through the sink the library was given; false when it has none.
  bool log(std::uint32_t level, const char* target, std::uint64_t target_len, std::string_view message) const {
    return fn<int (*)(std::uint32_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t)>("qvt_log")(
               level, reinterpret_cast<const std::uint8_t*>(target), target_len,
               reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) != 0;
  }

 private:
  template <class F>
  F fn(const char* name) const {
    void* at = ::dlsym(handle_, name);
    if (at == nullptr) throw std::runtime_error(std::string("no ") + name);
    return reinterpret_cast<F>(at);
  }

  void* handle_;
};

}  // namespace qv::engine::quant::algorithm::plugin::testing

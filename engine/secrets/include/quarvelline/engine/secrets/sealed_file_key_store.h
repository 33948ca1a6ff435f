#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/secrets/entropy.h"
#include "quarvelline/engine/secrets/key_store_error.h"
#include "quarvelline/engine/secrets/wipe.h"

namespace qv::engine::secrets {

// The context label of the key derivation: the same 31 bytes for every file and machine.
inline constexpr std::string_view kDefaultSealLabel = "quarvelline sealed key store v1";
inline constexpr std::size_t kSealLabelBytes = 31;

// Where a sealed store lives and what it is sealed with.
struct SealedFileSettings {
  std::filesystem::path path;  // the store file
  // A fixed machine identity; none: read from `identity_files` at every key derivation.
  std::optional<std::string> identity;
  // Read in order; the first that holds more than white space is the identity.
  std::vector<std::filesystem::path> identity_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string label = std::string(kDefaultSealLabel);  // kSealLabelBytes bytes
  files::FileSystem* file_system = nullptr;            // required
  EntropySource* entropy = nullptr;                    // required
};

// The entries of one store in a single file, encrypted with AES-256-GCM under a key derived
// (HKDF-SHA256) from the machine's identity and a salt drawn at every write:
//   "QVSEALED" | version 1 | salt (32) | nonce (12) | ciphertext and tag (16)
// with the 53-byte header as associated data. The plaintext is a compact JSON object of the
// entries, each value in Base64.
//
// The file is bound to the machine, not protected from other accounts: anyone who can read it
// and the machine id can open it. It is created with mode 0600 so that only the account
// running the engine can. A file that does not open on this machine is set aside, under a name
// of its own, by the next store; one that cannot be set aside stops that store.
class SealedFileKeyStore {
 public:
  // Fails when the file system or the entropy source is missing or the label is not 31 bytes.
  static Result<std::unique_ptr<SealedFileKeyStore>> create(SealedFileSettings settings);

  Status<KeyStoreError> store(std::string_view name, std::string_view value);
  Status<KeyStoreError> remove(std::string_view name);
  Result<bool, KeyStoreError> contains(std::string_view name);

  // The companion files: the name's extension replaced by "sealed.tmp" / "sealed.unopenable".
  static std::filesystem::path temporary_path(const std::filesystem::path& path);
  static std::filesystem::path set_aside_path(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return settings_.path; }

 private:
  using Entries = std::map<std::string, SecretText, std::less<>>;
  // Why a file does not open, or the key derivation's own failure.
  struct Unopenable {
    std::string reason;
    std::optional<KeyStoreError> derivation;  // set: the machine gave no key (not the file's fault)
  };

  explicit SealedFileKeyStore(SealedFileSettings settings) : settings_(std::move(settings)) {}

  Result<SecretText, KeyStoreError> derive_key(std::span<const unsigned char> salt) const;
  Result<Entries, Unopenable> open_blob(std::string_view bytes) const;
  // The file opened; `present` false when it is missing. A key-derivation failure is the error.
  struct Loaded {
    bool present = false;
    Result<Entries, Unopenable> opened = Entries{};
  };
  Result<Loaded, KeyStoreError> read_and_open() const;
  Result<Entries, KeyStoreError> load_entries() const;
  Status<KeyStoreError> seal_and_write(const Entries& entries) const;
  Status<KeyStoreError> set_aside() const;

  SealedFileSettings settings_;
  std::mutex mutex_;
};

}  // namespace qv::engine::secrets

// The sealed file back end: one file per store, opened and rewritten whole by each operation
// under the store's mutex.
#include "quarvelline/engine/secrets/sealed_file_key_store.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "quarvelline/base/base64.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/log.h"

namespace qv::engine::secrets {
namespace {

constexpr log::Target kLog("SECRETS");

constexpr std::string_view kMagic = "QVSEALED";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// The salt starts at offset 9, the nonce at 41 and the ciphertext at 53, with the tag after it.
// open_blob and seal_and_write both cut the file by these constants, so a changed size makes files
// already written unreadable unless the version tells them apart.
constexpr std::size_t kHeaderBytes = 8 + 1 + kSaltBytes + kNonceBytes;  // 53
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Far more than any store of a few credentials; a longer file is not one this engine wrote.
constexpr std::uint64_t kMostFileBytes = std::uint64_t{16} << 20;
// An identity file longer than this ends the key derivation with an error; it is not passed over
// like a missing one.
constexpr std::uint64_t kMostIdentityBytes = 4096;
// How many set-aside files may pile up beside one store.
constexpr int kMostSetAside = 1000;

// GCM reports only that the tag does not match, so a wrong key and altered bytes cannot be told
// apart and share this text.
constexpr std::string_view kChanged = "it was sealed to another machine, or has been changed since it was written";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool is_missing(const files::FileError& e) { return e.code() == std::errc::no_such_file_or_directory; }

// A whole file read through the file system; `missing` when it does not exist.
struct FileBytes {
  bool missing = false;
  // Set from the size alone: nothing has been read and `bytes` is empty.
  bool oversized = false;
  SecretText bytes;
};

// Absence and excess length come back as flags, since the callers treat them differently: a
// missing store file is an empty store, a missing identity file means trying the next one. Other
// failures are returned as the FileError. A file of exactly `most` bytes is still read.
Result<FileBytes, files::FileError> read_whole(files::FileSystem& fs, const std::filesystem::path& path,
                                               std::uint64_t most) {
  FileBytes out;
  auto file = fs.open(path);
  if (!file) {
    if (is_missing(file.error())) {
      out.missing = true;
      return out;
    }
    return std::unexpected(file.error());
  }
  const std::uint64_t size = (*file)->size();
  if (size > most) {
    out.oversized = true;
    return out;
  }
  // Sized once before reading, so the buffer never grows and leaves an unwiped copy of its
  // contents behind.
  out.bytes.buffer().resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    auto got = (*file)->read_at(done, std::span<char>(out.bytes.buffer().data() + done, out.bytes.size() - done));
    if (!got) return std::unexpected(got.error());
    // The file ended before the size taken above; the resize after the loop drops the part that
    // was not filled.
    if (*got == 0) break;
    done += *got;
  }
  out.bytes.buffer().resize(done);
  return out;
}

// Returns a view into `text`, so it lives no longer than that does. For "  ab\n" `begin` is 2 and
// `end` is 3, which gives 3 - 2 + 1 = 2 characters, "ab". Text of nothing but blanks gives an
// empty view.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The Base64 form gives the value away as much as the value itself, so it is held in a SecretText
// too.
SecretText base64_encode(std::string_view bytes) {
  SecretText out;
  out.buffer().resize(base64::encoded_size(bytes.size(), base64::Alphabet::standard));
  base64::encode_to(bytes, base64::Alphabet::standard, out.buffer());
  return out;
}

// Standard Base64 with the padding the encoder writes; anything else is refused (the text
// must be exactly what encoding its bytes gives).
Result<SecretText, std::string> base64_decode(std::string_view text) {
  SecretText out;
  // The bound may exceed the real length, which is known only after decoding; the second resize
  // cuts the buffer to it.
  out.buffer().resize(base64::decoded_size_bound(text.size()));
  auto n = base64::decode_to(text, base64::Alphabet::standard, out.buffer());
  if (!n) return std::unexpected(n.error().message());
  out.buffer().resize(*n);
  return out;
}

// Frees the context on every return of the two functions below. `ctx` is null when the allocation
// failed, so they check it before use.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Appends the ciphertext and then the tag to `out`, keeping what is there. With 53 bytes in `out`
// and 20 of plaintext it grows to 89: ciphertext from 53, tag from 73. `aad` is authenticated but
// not encrypted, and must not point into `out`, whose resize may move the bytes. After a false
// return `out` may hold a partial result and has to be dropped.
bool aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain,
                  std::string& out) {
  CipherContext c;
  if (c.ctx == nullptr) return false;
  int len = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  // The nonce length has to be set after the cipher is chosen and before the nonce is handed over,
  // hence the two init calls.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) return false;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1) return false;
  // A null output buffer marks the input as associated data, which has to go in before the
  // plaintext.
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1) return false;
  const std::size_t start = out.size();
  out.resize(start + plain.size() + kTagBytes);
  auto* at = reinterpret_cast<unsigned char*>(out.data() + start);
  if (EVP_EncryptUpdate(c.ctx, at, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.ctx, at + len, &tail) != 1) return false;
  // GCM adds no padding, so the ciphertext is as long as the plaintext; the place of the tag below
  // relies on that.
  if (static_cast<std::size_t>(len + tail) != plain.size()) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), at + plain.size()) == 1;
}

// The reverse of aes_gcm_seal: the last 16 bytes of `sealed` are the tag, so 36 bytes split into
// 20 of ciphertext and 16 of tag. Decrypted bytes reach `plain` before the tag is checked, so its
// contents count only when this returns true.
bool aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view sealed,
                  SecretText& plain) {
  if (sealed.size() < kTagBytes) return false;
  const std::string_view cipher = sealed.substr(0, sealed.size() - kTagBytes);
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + cipher.size(), kTagBytes);
  CipherContext c;
  if (c.ctx == nullptr) return false;
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1) return false;
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1) return false;
  plain.buffer().resize(cipher.size() + kTagBytes);
  auto* at = reinterpret_cast<unsigned char*>(plain.buffer().data());
  if (EVP_DecryptUpdate(c.ctx, at, &len, bytes_of(cipher), static_cast<int>(cipher.size())) != 1) return false;
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) return false;
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.ctx, at + len, &tail) != 1) {
    // These bytes failed authentication, so they are wiped rather than left for the caller.
    wipe(plain.buffer());
    return false;
  }
  plain.buffer().resize(static_cast<std::size_t>(len + tail));
  return true;
}

// The plaintext: {"name":"<Base64 of the value>",...} in the entries' (byte) order.
SecretText plaintext_of(const std::map<std::string, SecretText, std::less<>>& entries) {
  // An upper bound: a name byte can become a six-character escape, Base64 turns three bytes into
  // four characters, and 16 covers quotes, colon, comma and padding. A 19-byte name with a 30-byte
  // value reserves 2 + 114 + 40 + 16 = 172 characters, where 66 are needed if nothing is escaped.
  std::size_t room = 2;
  for (const auto& [name, value] : entries) room += name.size() * 6 + value.size() * 4 / 3 + 16;
  SecretText out;
  out.buffer().reserve(room);  // no growth, so no unwiped copy
  json::Writer writer(out.buffer());
  writer.begin_object();
  for (const auto& [name, value] : entries) {
    writer.key(name);
    writer.string(base64_encode(value.view()).view());
  }
  writer.end_object();
  return out;
}

}  // namespace

// Checks the settings once, so the other methods can use the file system, the entropy source and
// the label without testing them again. The store file is not looked at here; a missing one is met
// by the first operation.
Result<std::unique_ptr<SealedFileKeyStore>> SealedFileKeyStore::create(SealedFileSettings settings) {
  if (settings.file_system == nullptr || settings.entropy == nullptr) {
    return fail("The sealed key store needs a file system and a source of randomness");
  }
  if (settings.label.size() != kSealLabelBytes) {
    return fail("The sealed key store's label must be {} bytes, not {}", kSealLabelBytes, settings.label.size());
  }
  if (settings.path.empty() || !settings.path.has_filename()) return fail("The sealed key store needs a file path");
  return std::unique_ptr<SealedFileKeyStore>(new SealedFileKeyStore(std::move(settings)));
}

// For "keys.bin" this gives "keys.sealed.tmp". It lies in the store's own folder, so the final
// rename stays within one directory.
std::filesystem::path SealedFileKeyStore::temporary_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("sealed.tmp");
}

// For "keys.bin" this gives "keys.sealed.unopenable"; set_aside adds a number when that name is
// taken.
std::filesystem::path SealedFileKeyStore::set_aside_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("sealed.unopenable");
}

// Derives the AES key with HKDF-SHA256 from the machine identity, the file's salt and the label.
// Nothing is cached: each write draws a new salt and so needs a new key. Every failure here is
// Unavailable, which open_blob passes on as `derivation` so that a sound file is not taken for a
// broken one.
Result<SecretText, KeyStoreError> SealedFileKeyStore::derive_key(std::span<const unsigned char> salt) const {
  SecretText identity;
  if (settings_.identity) {
    // A given identity is used exactly as it is, without trimming, and the identity files are then
    // not read.
    identity = SecretText(std::string_view(*settings_.identity));
  } else {
    std::string tried;
    for (const auto& file : settings_.identity_files) {
      auto read = read_whole(*settings_.file_system, file, kMostIdentityBytes);
      if (!read) {
        // The search stops here rather than moving on: a later file could hold another identity,
        // giving another key under which a sound store would not open.
        return std::unexpected(
            KeyStoreError::unavailable(fmt::format("{} cannot be read: {}", file.string(), read.error().reason())));
      }
      if (read->oversized) {
        return std::unexpected(KeyStoreError::unavailable(
            fmt::format("{} cannot be read: longer than {} bytes", file.string(), kMostIdentityBytes)));
      }
      if (read->missing) continue;
      const std::string_view trimmed = trim_ascii(read->bytes.view());
      // A blank file counts as missing. If the first file is blank and the second holds "ab12\n",
      // the identity is "ab12".
      if (trimmed.empty()) continue;
      // Copies the text, because `trimmed` points into `read`, which ends with this turn of the
      // loop.
      identity = SecretText(trimmed);
      break;
    }
    if (identity.empty()) {
      for (const auto& file : settings_.identity_files) {
        if (!tried.empty()) tried += " and ";
        tried += file.string();
      }
      return std::unexpected(KeyStoreError::unavailable(
          fmt::format("this machine has no identity to seal the key store to ({} is missing or empty)", tried)));
    }
  }
  // Only a given identity can still be empty here; the search through the files has already
  // returned in that case.
  if (identity.empty()) {
    return std::unexpected(KeyStoreError::unavailable("the given machine identity is empty"));
  }

  SecretText key;
  key.buffer().resize(kKeyBytes);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(KeyStoreError::unavailable("the key derivation (HKDF-SHA256) is not available"));
  // A writable array, because OSSL_PARAM takes pointers to non-const data; the casts below are
  // there for the same reason. The length 0 makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, identity.buffer().data(), identity.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(settings_.label.data()),
                                        settings_.label.size()),
      OSSL_PARAM_construct_end(),
  };
  const int derived = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.buffer().data()), kKeyBytes, params);
  // Freed before the result is looked at, so both outcomes release it.
  EVP_KDF_CTX_free(ctx);
  if (derived != 1) return std::unexpected(KeyStoreError::unavailable("the key derivation (HKDF-SHA256) failed"));
  return key;
}

// Two kinds of refusal leave here. When the bytes are at fault only a reason is given; when the
// key could not be derived `derivation` is set as well, and read_and_open turns that into an error
// of the operation.
Result<SealedFileKeyStore::Entries, SealedFileKeyStore::Unopenable> SealedFileKeyStore::open_blob(
    std::string_view bytes) const {
  const auto refuse = [](std::string reason) { return std::unexpected(Unopenable{std::move(reason), std::nullopt}); };
  // Comes first because the lines below index and cut the header without further length checks.
  if (bytes.size() < kHeaderBytes) return refuse("shorter than its header");
  if (bytes.substr(0, kMagic.size()) != kMagic) return refuse("not a sealed key store");
  const auto version = static_cast<unsigned char>(bytes[kMagic.size()]);
  if (version != kVersion) return refuse(fmt::format("version {} where this engine writes {}", version, kVersion));
  // The whole header is the associated data, so a change to the salt, the nonce or the version
  // byte breaks the tag just as a changed ciphertext does.
  const std::string_view header = bytes.substr(0, kHeaderBytes);
  const auto* salt = bytes_of(bytes.substr(kMagic.size() + 1, kSaltBytes));
  auto key = derive_key(std::span<const unsigned char>(salt, kSaltBytes));
  if (!key) return std::unexpected(Unopenable{key.error().message(), key.error()});
  const std::string_view nonce = bytes.substr(kMagic.size() + 1 + kSaltBytes, kNonceBytes);
  SecretText plain;
  if (!aes_gcm_open(key->view(), nonce, header, bytes.substr(kHeaderBytes), plain)) return refuse(std::string(kChanged));

  auto members = json::read_text<std::map<std::string, std::string>>(plain.view());
  if (!members) return refuse(fmt::format("its contents are not what this engine writes: {}", members.error().message()));
  Entries entries;
  std::optional<std::string> bad;
  for (auto& [name, text] : *members) {
    // After a bad entry the loop decodes no more but still runs to the end, so that each remaining
    // Base64 text is wiped.
    if (!bad) {
      auto value = base64_decode(text);
      if (value) {
        entries.insert_or_assign(name, std::move(*value));
      } else {
        bad = std::move(value.error());
      }
    }
    wipe(text);
  }
  // One bad entry refuses the whole store; returning the others would let the next write drop it
  // silently.
  if (bad) return refuse(fmt::format("an entry is not what this engine writes: {}", *bad));
  return entries;
}

// Has three outcomes: an error when the file cannot be read or no key can be derived, `present`
// false when there is no file, and otherwise `opened` with either the entries or the reason they
// do not open. Callers must look at `present` before `opened`.
Result<SealedFileKeyStore::Loaded, KeyStoreError> SealedFileKeyStore::read_and_open() const {
  auto read = read_whole(*settings_.file_system, settings_.path, kMostFileBytes);
  if (!read) {
    return std::unexpected(
        KeyStoreError::failure(fmt::format("{} cannot be read: {}", settings_.path.string(), read.error().reason())));
  }
  Loaded out;
  if (read->missing) return out;
  out.present = true;
  if (read->oversized) {
    out.opened = std::unexpected(Unopenable{fmt::format("longer than the {} bytes of any store this engine writes", kMostFileBytes), std::nullopt});
    return out;
  }
  out.opened = open_blob(read->bytes.view());
  // The machine could not give its key: the file may be sound, so it is neither read as empty
  // nor set aside.
  if (!out.opened && out.opened.error().derivation) return std::unexpected(*out.opened.error().derivation);
  return out;
}

// The view that `remove` and `contains` take: an unopenable file counts as empty and stays where
// it is. `store` calls read_and_open itself, because it goes on to write and must first move such
// a file away.
Result<SealedFileKeyStore::Entries, KeyStoreError> SealedFileKeyStore::load_entries() const {
  auto loaded = read_and_open();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->present) return Entries{};
  if (loaded->opened) return std::move(*loaded->opened);
  kLog.warn("The sealed key store at {} does not open on this machine ({}); treating it as empty",
            settings_.path.string(), loaded->opened.error().reason);
  return Entries{};
}

// Renames the store file to the first free name: the plain set-aside path, then the same with
// ".1", ".2" and so on up to ".999". Earlier set-aside files are thus kept. The free name is
// looked for first and used afterwards, with the store's mutex held by `store` throughout.
Status<KeyStoreError> SealedFileKeyStore::set_aside() const {
  files::FileSystem& fs = *settings_.file_system;
  const std::filesystem::path first = set_aside_path(settings_.path);
  std::filesystem::path target;
  for (int n = 0; n < kMostSetAside && target.empty(); ++n) {
    std::filesystem::path candidate = n == 0 ? first : std::filesystem::path(first.string() + "." + std::to_string(n));
    auto there = files::exists(fs, candidate);
    if (!there) {
      kLog.warn("Could not set the unopenable key store aside: {}", there.error().reason());
      return std::unexpected(KeyStoreError::failure(fmt::format("the unopenable key store at {} could not be set aside: {}",
                                                                settings_.path.string(), there.error().reason())));
    }
    if (!*there) target = std::move(candidate);
  }
  if (target.empty()) {
    kLog.warn("Could not set the unopenable key store aside: {} set-aside files are there already", kMostSetAside);
    return std::unexpected(KeyStoreError::failure(fmt::format(
        "the unopenable key store at {} could not be set aside: {} set-aside files are there already",
        settings_.path.string(), kMostSetAside)));
  }
  if (auto moved = fs.rename(settings_.path, target); !moved) {
    kLog.warn("Could not set the unopenable key store aside: {}", moved.error().reason());
    return std::unexpected(KeyStoreError::failure(fmt::format("the unopenable key store at {} could not be set aside: {}",
                                                              settings_.path.string(), moved.error().reason())));
  }
  // The result is ignored because seal_and_write, which comes next, syncs the same folder and does
  // report a failure.
  if (settings_.path.has_parent_path()) (void)fs.sync_directory(settings_.path.parent_path());
  kLog.warn("Set the unopenable key store aside as {}", target.string());
  return {};
}

// Writes all entries as a new file with a fresh salt and nonce, since GCM must never see one nonce
// twice under the same key. The bytes go to a temporary file that is synced, closed and then
// renamed over the store, so an interruption before the rename leaves the old file as it was.
Status<KeyStoreError> SealedFileKeyStore::seal_and_write(const Entries& entries) const {
  const SecretText plain = plaintext_of(entries);
  std::array<unsigned char, kSaltBytes + kNonceBytes> random{};
  if (auto drawn = settings_.entropy->fill(random); !drawn) {
    return std::unexpected(
        KeyStoreError::failure(fmt::format("the operating system would not supply randomness: {}", drawn.error())));
  }
  std::string file;
  file.reserve(kHeaderBytes + plain.size() + kTagBytes);
  file.append(kMagic);
  file.push_back(static_cast<char>(kVersion));
  file.append(reinterpret_cast<const char*>(random.data()), random.size());
  auto key = derive_key(std::span<const unsigned char>(random.data(), kSaltBytes));
  if (!key) return std::unexpected(std::move(key.error()));
  // A copy, since aes_gcm_seal resizes `file` while it still needs the header and the nonce, which
  // is a view into this copy.
  const std::string header = file;
  const std::string_view nonce(header.data() + kMagic.size() + 1 + kSaltBytes, kNonceBytes);
  if (!aes_gcm_seal(key->view(), nonce, header, plain.view(), file)) {
    return std::unexpected(KeyStoreError::failure("the sealed key store could not be encrypted"));
  }

  files::FileSystem& fs = *settings_.file_system;
  const auto& path = settings_.path;
  const auto cannot = [&](const files::FileError& e) {
    return std::unexpected(KeyStoreError::failure(fmt::format("{} cannot be written: {}", path.string(), e.reason())));
  };
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) {
    if (auto made = fs.create_directories(folder); !made) return cannot(made.error());
  }
  const std::filesystem::path temporary = temporary_path(path);
  (void)fs.remove(temporary);  // left by a writer that died
  auto out = fs.create_private(temporary);
  if (!out) return cannot(out.error());
  Status<files::FileError> written = (*out)->write(file);
  // The data must be on disk before the rename; otherwise a crash could leave the store's name
  // pointing at a file whose contents never arrived.
  if (written) written = (*out)->sync();
  if (written) written = (*out)->close();
  // Lets go of the file object before the rename or the removal, also when a failed write skipped
  // `close`.
  out->reset();
  if (written) written = fs.rename(temporary, path);
  if (!written) {
    (void)fs.remove(temporary);
    return cannot(written.error());
  }
  // Makes the rename itself durable. For a bare file name the folder is the current directory. The
  // new file is already in place by now, so an error here does not mean that the old entries are
  // back.
  if (auto synced = fs.sync_directory(folder.empty() ? std::filesystem::path(".") : folder); !synced) {
    return cannot(synced.error());
  }
  return {};
}

// Reads, changes and rewrites the whole store under one lock, so two calls on this object cannot
// lose each other's entry. When the file cannot be read or no key can be derived, it returns
// before anything on disk has changed.
Status<KeyStoreError> SealedFileKeyStore::store(std::string_view name, std::string_view value) {
  std::lock_guard guard(mutex_);
  kLog.debug("Storing '{}' in the sealed key store", name);
  Entries entries;
  auto loaded = read_and_open();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->present) {
    if (loaded->opened) {
      entries = std::move(*loaded->opened);
    } else if (auto aside = set_aside(); !aside) {
      // Going on would rename the new store over the unopenable file and destroy it.
      return aside;
    }
  }
  entries.insert_or_assign(std::string(name), SecretText(value));  // a replaced value is wiped
  return seal_and_write(entries);
}

// A missing name returns NotFound without writing, so a missing or unopenable file is left
// untouched. Removing the last entry writes a store with no entries; the file is not deleted.
Status<KeyStoreError> SealedFileKeyStore::remove(std::string_view name) {
  std::lock_guard guard(mutex_);
  kLog.debug("Deleting '{}' from the sealed key store", name);
  auto entries = load_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto found = entries->find(name);
  if (found == entries->end()) return std::unexpected(KeyStoreError::not_found(std::string(name)));
  entries->erase(found);
  return seal_and_write(*entries);
}

// Opens and decrypts the whole file to answer. A missing file gives false without deriving a key,
// but a present one on a machine without an identity gives an error, not false.
Result<bool, KeyStoreError> SealedFileKeyStore::contains(std::string_view name) {
  std::lock_guard guard(mutex_);
  auto entries = load_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  return entries->find(name) != entries->end();
}

}  // namespace qv::engine::secrets

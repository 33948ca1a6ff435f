#include "quarvelline/base/uuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "quarvelline/base/text.h"

namespace qv {
namespace {

using uuid_detail::ascii_iequals;
using text::hex_value;

// The character at byte `index` of `text` for the message: its whole UTF-8 sequence, or the
// bytes there that start none (their maximal subpart).
std::string_view char_at(std::string_view text, std::size_t index) {
  return text.substr(index, text::utf8_span(text, index).size);
}

Error char_error(std::string_view whole, std::size_t index) {
  return Error(fmt::format("invalid character: found `{}` at {}", char_at(whole, index), index + 1));
}

}  // namespace

namespace {

// Why `text` is not an identifier: the first stray character, else the group layout, else
// the length.
Error describe_failure(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  if (s.size() >= 9 && ascii_iequals(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset += 1;
  }
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') {
      ++hyphens;
    } else if (hex_value(s[i]) < 0) {
      return char_error(text, offset + i);
    }
  }
  if (hyphens == 0) return Error(fmt::format("invalid length: found {}", s.size()));
  if (hyphens != 4) return Error(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = s.find('-', start);
    if (end == std::string_view::npos) end = s.size();
    if (end - start != kGroupLengths[g]) {
      return Error(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g],
                               end - start));
    }
    start = end + 1;
  }
  return Error(fmt::format("invalid length: found {}", text.size()));
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  if (auto id = read(text)) return *id;
  return std::unexpected(describe_failure(text));
}

namespace {

// SHA-1 is looked up in OpenSSL once for the process, and each thread keeps one digest context
// that it resets for every name: fetching the algorithm and making a context for each identifier
// cost several times the hashing itself.
const EVP_MD* sha1() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  thread_local DigestContext context;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = context.ctx;
  EVP_DigestInit_ex2(ctx, sha1(), nullptr);
  EVP_DigestUpdate(ctx, name_space.bytes_.data(), name_space.bytes_.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), digest, 16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::from_random_bytes(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

void Uuid::write_text(char* out) const {
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    text::write_hex_byte(bytes_[i], out);
    out += 2;
  }
}

std::string Uuid::to_string() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace qv

std::size_t std::hash<qv::Uuid>::operator()(const qv::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

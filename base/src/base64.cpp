// Base64 through OpenSSL's block coder; the checks that make a text the one form of its bytes,
// and the URL-safe alphabet, are ours (the coder knows neither).
#include "quarvelline/base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "quarvelline/base/wipe.h"

namespace qv::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table table_of(std::string_view alphabet) {
  Table t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardValues = table_of(kStandard);
constexpr Table kUrlValues = table_of(kUrl);

// Characters the coder takes and gives at a time: whole groups, so that only the last is padded.
constexpr std::size_t kChunkBytes = 48;
constexpr std::size_t kChunkText = kChunkBytes / 3 * 4;

// The standard character of a URL-safe one, and back; the others stay.
constexpr char to_standard(char c) { return c == '-' ? '+' : c == '_' ? '/' : c; }
constexpr char to_url(char c) { return c == '+' ? '-' : c == '/' ? '_' : c; }

const unsigned char* bytes_of(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

std::size_t encoded_size(std::size_t bytes, Alphabet alphabet) {
  if (alphabet == Alphabet::standard) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void encode_to(std::string_view bytes, Alphabet alphabet, std::span<char> out) {
  unsigned char chunk[kChunkText + 1];  // the coder ends its text with a NUL
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const std::size_t take = std::min(kChunkBytes, bytes.size() - at);
    const int n = EVP_EncodeBlock(chunk, bytes_of(bytes.data() + at), static_cast<int>(take));
    for (int i = 0; i < n; ++i) {
      const char c = static_cast<char>(chunk[i]);
      if (alphabet == Alphabet::url) {
        if (c == '=') break;
        out[written++] = to_url(c);
      } else {
        out[written++] = c;
      }
    }
  }
  wipe_bytes(chunk, sizeof chunk);
}

std::string encode(std::string_view bytes, Alphabet alphabet) {
  std::string out(encoded_size(bytes.size(), alphabet), '\0');
  encode_to(bytes, alphabet, out);
  return out;
}

Result<std::size_t> decode_to(std::string_view text, Alphabet alphabet, std::span<char> out) {
  if (decoded_size_bound(text.size()) > out.size()) {
    return fail("the decoded text would be longer than {} bytes", out.size());
  }
  const Table& values = alphabet == Alphabet::standard ? kStandardValues : kUrlValues;
  // The characters without their padding: at most two "=" closing the last group of four.
  std::string_view body = text;
  if (alphabet == Alphabet::standard) {
    if (text.size() % 4 != 0) return fail("Invalid padding");
    for (int k = 0; k < 2 && body.ends_with('='); ++k) body.remove_suffix(1);
  }
  if (body.size() % 4 == 1) return fail("Invalid last symbol or length of the base64 text");
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (values[static_cast<unsigned char>(body[i])] < 0) {
      return fail("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(body[i])), i);
    }
  }
  // The bits of the last character that no byte takes are zero: any other text is not what
  // encoding its bytes writes.
  const std::size_t rest = body.size() % 4;
  if (rest != 0) {
    const int last = values[static_cast<unsigned char>(body.back())];
    if ((last & (rest == 2 ? 0x0F : 0x03)) != 0) return fail("Invalid last symbol or length of the base64 text");
  }
  unsigned char chunk[kChunkText];
  unsigned char decoded[kChunkBytes];
  std::size_t written = 0;
  for (std::size_t at = 0; at < body.size(); at += kChunkText) {
    const std::size_t take = std::min(kChunkText, body.size() - at);
    std::size_t n = 0;
    for (; n < take; ++n) chunk[n] = static_cast<unsigned char>(to_standard(body[at + n]));
    while (n % 4 != 0) chunk[n++] = '=';
    const int got = EVP_DecodeBlock(decoded, chunk, static_cast<int>(n));
    if (got < 0) {
      wipe_bytes(chunk, sizeof chunk);
      return fail("Invalid last symbol or length of the base64 text");
    }
    // The coder counts three bytes for every group, the padded last one too.
    const std::size_t real = take / 4 * 3 + (take % 4 == 0 ? 0 : take % 4 - 1);
    std::copy_n(reinterpret_cast<const char*>(decoded), real, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += real;
  }
  wipe_bytes(chunk, sizeof chunk);
  wipe_bytes(decoded, sizeof decoded);
  return written;
}

Result<std::string> decode(std::string_view text, Alphabet alphabet) {
  std::string out(decoded_size_bound(text.size()), '\0');
  auto n = decode_to(text, alphabet, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

}  // namespace qv::base64

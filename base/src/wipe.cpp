#include "quarvelline/base/wipe.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace qv {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_text(std::string& text) noexcept {
  // Grown to its capacity within its own buffer (no new one), so that the whole buffer is
  // written; the inline buffer of a short text included.
  text.resize(text.capacity());
  wipe_bytes(text.data(), text.size());
  text.clear();
}

void append_wiped(std::string& text, const char* data, std::size_t size) {
  if (size > text.capacity() - text.size()) {
    std::string grown;
    grown.reserve(std::max(text.capacity() * 2, text.size() + size));
    grown.append(text);
    wipe_text(text);
    text.swap(grown);  // the old buffer, wiped, leaves with `grown`
  }
  text.append(data, size);
}

}  // namespace qv

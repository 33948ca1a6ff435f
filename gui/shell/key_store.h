#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::gui::shell {

// The page's secrets (its sign-in refresh token) in the session's Secret Service, one item per
// key, instead of the web view's local storage. Without a Secret Service every call fails, and
// the page keeps them itself.
Result<std::optional<std::string>> key_store_get(std::string_view key);
Status<> key_store_set(std::string_view key, std::string_view value);
Status<> key_store_remove(std::string_view key);

// Keys are 1 to 512 printable ASCII characters without spaces; values at most 64 KiB.
bool is_key_store_key(std::string_view key);
inline constexpr std::size_t kMaxKeyStoreValue = 64 * 1024;

}  // namespace qv::gui::shell

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::gui::shell {

// The page's secrets (its sign-in refresh token) in the session's Secret Service, one item per
// key, instead of the web view's local storage. Without a Secret Service every call fails, and
// the page keeps them itself.
//
// The calls never wait on the event loop's thread: a locked key store may put up its unlock
// prompt and wait for the user (or, with no one to show it to, for ever), and the window must go
// on meanwhile. Each settles once, on the event loop's thread, through `done`.
void key_store_get(std::string key, std::function<void(Result<std::optional<std::string>>)> done);
void key_store_set(std::string key, std::string value, std::function<void(Status<>)> done);
void key_store_remove(std::string key, std::function<void(Status<>)> done);

// Keys are 1 to 512 printable ASCII characters without spaces; values at most 64 KiB.
bool is_key_store_key(std::string_view key);
inline constexpr std::size_t kMaxKeyStoreValue = 64 * 1024;

}  // namespace qv::gui::shell

// auth/src/text.h: small text helpers of the auth library.
#pragma once

#include <string_view>

namespace qv::auth {

// `text` without leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv::auth

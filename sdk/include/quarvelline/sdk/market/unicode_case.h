#pragma once

#include <string>
#include <string_view>

namespace qv::sdk::market {

// Case-insensitive matching of catalogue texts and queries: the Unicode default lower-case
// mapping of a whole UTF-8 text (one character may become several; a capital sigma that
// ends a word becomes a final sigma). Bytes that are not valid UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

}  // namespace qv::sdk::market

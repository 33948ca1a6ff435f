#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/file_system.h"

namespace qv::gui {

// The language the page is shown in: the shell hands it to the web view as its preferred
// language, and the page reads it as navigator.language, the locale every number and date of
// the page is written in.

// Where a system keeps its default locale, as "NAME=value" lines (Debian's, then systemd's).
inline constexpr std::array<std::string_view, 2> kSystemLocaleFiles{"/etc/default/locale", "/etc/locale.conf"};

struct PageLanguage {
  std::string tag;     // a language tag, "de-DE"
  std::string source;  // where it was found: "LC_NUMERIC", "LANG in /etc/default/locale", "the default"
  // The settings that were passed over because they hold no locale name, each with why.
  std::vector<std::string> passed_over;
};

// The language tag of a locale name, language[_territory][.codeset][@modifier] ("de_DE.UTF-8"
// is "de-DE", "sr_RS@latin" is "sr-Latn-RS", "C" and "POSIX" with any codeset are "en-US");
// nothing when the text is no such name.
std::optional<std::string> language_tag(std::string_view locale_name);

// The user's locale for numbers: the first of LC_ALL, LC_NUMERIC and LANG that is set and not
// empty (as the C library chooses the locale of numbers); when the environment sets none of
// them, the same names in the first of `system_files` that names a locale (the system's
// default locale); else English, "en-US". A setting that holds no locale name is passed over (and
// named in `passed_over`). Never fails.
PageLanguage page_language(const Environment& environment, files::FileSystem& fs,
                           std::span<const std::string_view> system_files = kSystemLocaleFiles);

}  // namespace qv::gui

#include "quarvelline/gui/page_language.h"

#include <fmt/format.h>

#include "quarvelline/base/files.h"

namespace qv::gui {
namespace {

constexpr std::string_view kEnglish = "en-US";
// The names the C library reads, in its order, for the locale of numbers.
constexpr std::array<std::string_view, 3> kLocaleVariables{"LC_ALL", "LC_NUMERIC", "LANG"};
constexpr std::size_t kMaxLocaleFile = 64 * 1024;
constexpr std::size_t kMaxLocaleName = 256;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool all_of(std::string_view text, bool (*test)(char)) {
  for (const char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

// The value of one "NAME=value" line of a locale file: quotes around it dropped.
std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

struct Setting {
  std::string name;
  std::string value;
};

// The locale settings of a file in the form /etc/default/locale and /etc/locale.conf share:
// "NAME=value" lines, blank lines and "#" comments; the last line of a name counts.
std::vector<Setting> file_settings(std::string_view text) {
  std::vector<Setting> settings;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("export ")) line.remove_prefix(7);
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = unquoted(line.substr(equals + 1));
    std::erase_if(settings, [&](const Setting& s) { return s.name == name; });
    settings.push_back({std::string(name), std::string(value)});
  }
  return settings;
}

}  // namespace

std::optional<std::string> language_tag(std::string_view name) {
  if (name.empty() || name.size() > kMaxLocaleName) return std::nullopt;
  std::string_view modifier;
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    const std::string_view codeset = name.substr(dot + 1);
    if (codeset.empty() || !all_of(codeset, [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; })) {
      return std::nullopt;
    }
    name = name.substr(0, dot);
  }
  if (name == "C" || name == "POSIX") return std::string(kEnglish);
  std::string_view language = name;
  std::string_view territory;
  if (const auto underscore = name.find('_'); underscore != std::string_view::npos) {
    language = name.substr(0, underscore);
    territory = name.substr(underscore + 1);
  }
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_letter)) return std::nullopt;
  const bool region = (territory.size() == 2 && all_of(territory, is_letter)) || (territory.size() == 3 && all_of(territory, is_digit));
  if (!territory.empty() && !region) return std::nullopt;
  std::string tag;
  for (const char c : language) tag += lower(c);
  // The modifiers that name a script or a variant the language tag can carry; others (such as
  // "euro") say nothing of how numbers are written.
  if (modifier == "latin") tag += "-Latn";
  if (modifier == "cyrillic") tag += "-Cyrl";
  if (modifier == "devanagari") tag += "-Deva";
  if (!territory.empty()) {
    tag += '-';
    for (const char c : territory) tag += upper(c);
  }
  if (modifier == "valencia") tag += "-valencia";
  return tag;
}

PageLanguage page_language(const Environment& environment, files::FileSystem& fs,
                           std::span<const std::string_view> system_files) {
  PageLanguage chosen;
  // The first usable value of the locale variables in `get`'s order, from `where`.
  const auto first_usable = [&](auto&& get, std::string_view where) -> bool {
    for (const std::string_view variable : kLocaleVariables) {
      const std::optional<std::string> value = get(variable);
      if (!value || value->empty()) continue;
      const std::string source = where.empty() ? std::string(variable) : fmt::format("{} in {}", variable, where);
      if (auto tag = language_tag(*value)) {
        chosen.tag = std::move(*tag);
        chosen.source = source;
        return true;
      }
      chosen.passed_over.push_back(fmt::format("{} holds {:?}, which is no locale name", source, value->substr(0, kMaxLocaleName)));
    }
    return false;
  };
  if (first_usable([&](std::string_view name) { return environment.get(name); }, "")) return chosen;
  for (const std::string_view file : system_files) {
    auto text = files::read_all(fs, std::filesystem::path(file), kMaxLocaleFile);
    if (!text) continue;  // no such file, or one that cannot be read
    const std::vector<Setting> settings = file_settings(*text);
    const auto get = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& s : settings) {
        if (s.name == name) return s.value;
      }
      return std::nullopt;
    };
    if (first_usable(get, file)) return chosen;
  }
  chosen.tag = std::string(kEnglish);
  chosen.source = "the default";
  return chosen;
}

}  // namespace qv::gui

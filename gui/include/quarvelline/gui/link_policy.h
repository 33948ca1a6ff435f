#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::gui {

// Which addresses the main window may show itself, and what becomes of every other address
// the page navigates to, asks a new window for, or asks the shell to open: the embedded front
// end stays in the window; web pages and mail addresses go to the user's default program;
// everything else is refused. One checked path for every address.

// The custom scheme the embedded front end is served under, its page origin, and the host of
// its plain-http form. The engine's default allowed origins list the two origins.
inline constexpr std::string_view kAppScheme = "quarvelline";
inline constexpr std::string_view kAppOrigin = "quarvelline://localhost";
inline constexpr std::string_view kAppHttpHost = "quarvelline.localhost";

// An address in the form a standard URL parser gives it: scheme and (for http and https) host
// in lower case, an empty http(s) path written "/", a default port dropped.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::string text;  // the full serialisation, as it is handed on
};

// Nothing when `text` is no absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The application scheme with anything after it; about:blank (any query or fragment); http or
// https on exactly the application host (any port, path, query or fragment).
bool is_internal_url(const ParsedUrl& url);

// Only these schemes are ever handed to the operating system.
bool is_external_scheme(std::string_view scheme);

enum class Navigation { allow, open_external, refuse };
enum class NewWindow { navigate_main, open_external, refuse };

// A navigation of the main frame: internal addresses stay; web and mail addresses are opened
// outside (and the navigation cancelled); the rest is cancelled with a warning.
Navigation decide_navigation(std::string_view url);
// A request for a new window (a target=_blank link, window.open, or the page asking the shell
// to open an address): never a second window; an internal address is shown in the main window.
NewWindow decide_new_window(std::string_view url);

// Opens an address with the user's default program; a seam, so tests record instead.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status<> open(const std::string& url) = 0;
};

// What the window should do after an address went through the checked path.
struct LinkOutcome {
  enum class Kind { stay, load_in_main, handed_out, refused, failed } kind = Kind::refused;
  std::string url;  // the parsed form (the address to load in the main window, or handed out)
};

// The one checked path for addresses leaving the window: hands a web or mail address to
// `opener` (warning "could not open {url} in the system browser: {error}" on failure) and
// refuses every other scheme with the warning
// "refused to open \"{url}\": not a web page or a mail address".
LinkOutcome open_outside(UrlOpener& opener, std::string_view url);
// decide_navigation, then open_outside when the address leaves.
LinkOutcome follow_navigation(UrlOpener& opener, std::string_view url);
// decide_new_window, then open_outside when the address leaves.
LinkOutcome follow_new_window(UrlOpener& opener, std::string_view url);

}  // namespace qv::gui

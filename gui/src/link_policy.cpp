/*
 * Sorts URLs into those the window loads itself, those handed to the system browser and those
 * refused. parse_url brings the text into a normal form, and the policy tests work on that form.
 * follow_navigation and follow_new_window ask their decide function first and pass whatever the
 * window does not load itself to open_outside, which tests the scheme again before it calls the
 * opener.
 */
#include "quarvelline/gui/link_policy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_LINKS");

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // parse_absolute_uri refuses a fragment; a URI reference with a scheme allows one.
    auto with_fragment = boost::urls::parse_uri(text);
    if (!with_fragment) return std::nullopt;
    parsed = with_fragment;
  }
  boost::urls::url url(*parsed);
  ParsedUrl out;
  out.scheme = lower(url.scheme());
  url.set_scheme(out.scheme);
  const bool web = out.scheme == "http" || out.scheme == "https";
  if (url.has_authority()) {
    std::string host(url.encoded_host());
    // An authority can be present and yet have an empty host, so this test is needed besides the
    // one for a missing authority.
    if (web && host.empty()) return std::nullopt;
    if (web) {
      host = lower(host);
      url.set_encoded_host(host);
      // The default port of the scheme is dropped, as a standard parser does.
      if (url.has_port() && ((out.scheme == "http" && url.port() == "80") ||
                             (out.scheme == "https" && url.port() == "443") || url.port().empty())) {
        url.remove_port();
      }
    }
    out.host = std::move(host);
  } else if (web) {
    return std::nullopt;  // http and https need a host
  }
  std::string path(url.encoded_path());
  std::string whole(url.buffer());
  if (web && path.empty()) {
    // An empty http(s) path is written "/", before any query or fragment.
    const std::size_t split = std::min(whole.find_first_of("?#", out.scheme.size() + 3), whole.size());
    whole = fmt::format("{}/{}", std::string_view(whole).substr(0, split), std::string_view(whole).substr(split));
    path = fmt::format("/");
  }
  out.path = std::move(path);
  out.text = std::move(whole);
  return out;
}

bool is_internal_url(const ParsedUrl& url) {
  if (url.scheme == kAppScheme) return true;
  // The path leaves out query and fragment, so about:blank#top counts as internal too.
  if (url.scheme == "about") return url.path == "blank";
  if (url.scheme == "http" || url.scheme == "https") return url.host && *url.host == kAppHttpHost;
  return false;
}

bool is_external_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

Navigation decide_navigation(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return Navigation::refuse;
  // This test must come first: the front end's own http host also has an external scheme and would
  // otherwise open in the browser.
  if (is_internal_url(*url)) return Navigation::allow;
  return is_external_scheme(url->scheme) ? Navigation::open_external : Navigation::refuse;
}

NewWindow decide_new_window(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return NewWindow::refuse;
  // about:blank is internal but is no page of the front end: a new window for it shows nothing.
  if (is_internal_url(*url) && url->scheme != "about") return NewWindow::navigate_main;
  return is_external_scheme(url->scheme) ? NewWindow::open_external : NewWindow::refuse;
}

LinkOutcome open_outside(UrlOpener& opener, std::string_view text) {
  const auto url = parse_url(text);
  if (!url || !is_external_scheme(url->scheme)) {
    // A text that does not parse has no normal form, so it is reported as it came.
    const std::string shown = url ? url->text : std::string(text);
    kLog.warn("refused to open \"{}\": not a web page or a mail address", shown);
    return {LinkOutcome::Kind::refused, shown};
  }
  // The opener receives the normal form, the same text that was tested, not the page's spelling.
  if (auto opened = opener.open(url->text); !opened) {
    kLog.warn("could not open {} in the system browser: {}", url->text, opened.error().message());
    return {LinkOutcome::Kind::failed, url->text};
  }
  return {LinkOutcome::Kind::handed_out, url->text};
}

LinkOutcome follow_navigation(UrlOpener& opener, std::string_view text) {
  // A staying navigation reports the text as given, whereas load_in_main below carries the normal
  // form.
  if (decide_navigation(text) == Navigation::allow) return {LinkOutcome::Kind::stay, std::string(text)};
  return open_outside(opener, text);
}

LinkOutcome follow_new_window(UrlOpener& opener, std::string_view text) {
  if (decide_new_window(text) == NewWindow::navigate_main) {
    // The dereference relies on decide_new_window answering navigate_main only for a text that
    // parses.
    return {LinkOutcome::Kind::load_in_main, parse_url(text)->text};
  }
  return open_outside(opener, text);
}

}  // namespace qv::gui

/*
 * Turns the target of a front-end request into a response built from the embedded assets. The
 * path, cut free of query and fragment, is looked up in the list of exported files; if that has no
 * match, path segments that are UUIDs are swapped for a placeholder and the lookup is repeated.
 * What neither step serves goes to the asset store's own resolver, and a path unknown there too is
 * answered with 404. The reading itself happens in one place, which also sets the MIME type and
 * the content security policy for HTML.
 */
#include "quarvelline/gui/scheme_responder.h"

#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_FALLBACK");
constexpr std::string_view kPlaceholder = "__fallback__";

bool is_hex_group(std::string_view part, std::size_t length) {
  if (part.size() != length) return false;
  for (const char c : part) {
    if (text::hex_value(c) < 0) return false;
  }
  return true;
}

// One segment rewritten, or nothing when it stays.
std::optional<std::string> rewrite_segment(std::string_view segment) {
  // Only the last dot separates the extension, so "a.b.txt" has the stem "a.b". A UUID before
  // "txt" or "html" keeps its extension: "<uuid>.txt" becomes "__fallback__.txt". With another
  // extension the whole segment is tested below and stays, because a dot is no hex digit.
  if (const auto dot = segment.rfind('.'); dot != std::string_view::npos) {
    const std::string_view stem = segment.substr(0, dot);
    const std::string_view extension = segment.substr(dot + 1);
    if (extension == "txt" || extension == "html") {
      if (is_uuid(stem)) return std::string(kPlaceholder) + "." + std::string(extension);
      return std::nullopt;
    }
  }
  if (is_uuid(segment)) return std::string(kPlaceholder);
  return std::nullopt;
}

bool is_header_value(std::string_view value) {
  for (const char c : value) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Accepts five hex groups of 8, 4, 4, 4 and 12 digits, joined by dashes; version and variant
// digits are not looked at. Empty text fails on its first group.
bool is_uuid(std::string_view text) {
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t part = 0;
  std::size_t begin = 0;
  while (true) {
    const auto dash = text.find('-', begin);
    const std::string_view piece = text.substr(begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin);
    // The count is tested first because a sixth piece, which even a trailing dash produces, would
    // index past kLengths.
    if (part >= 5 || !is_hex_group(piece, kLengths[part])) return false;
    ++part;
    if (dash == std::string_view::npos) break;
    begin = dash + 1;
  }
  return part == 5;
}

// Empty segments are kept, so joining the result with '/' gives back the same slashes:
// "chat/<uuid>/" becomes "chat", "__fallback__" and "".
RewrittenPath rewrite_uuid_segments(std::string_view path) {
  RewrittenPath out;
  std::size_t begin = 0;
  while (true) {
    const auto slash = path.find('/', begin);
    const std::string_view segment =
        path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (auto rewritten = rewrite_segment(segment)) {
      out.segments.push_back(std::move(*rewritten));
      out.rewritten = true;
    } else {
      out.segments.emplace_back(segment);
    }
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return out;
}

// Keys are stored without leading slashes, the form in which respond looks them up; it puts one
// slash back before it calls serve.
ExportList::ExportList(const Assets& assets) {
  for (const auto key : assets.keys()) {
    std::string_view path = key;
    while (path.starts_with('/')) path.remove_prefix(1);
    paths_.emplace(path);
  }
}

// For "chat" the order is "chat", "chat.html", "chat/index.html", and the first one listed wins.
std::optional<std::string> ExportList::resolve(std::string_view p) const {
  std::string candidate(p);
  if (paths_.contains(candidate)) return candidate;
  candidate += ".html";
  if (paths_.contains(candidate)) return candidate;
  // Cuts ".html" off again, so that the next suffix follows the bare path.
  candidate.resize(p.size());
  candidate += "/index.html";
  if (paths_.contains(candidate)) return candidate;
  return std::nullopt;
}

SchemeResponder::SchemeResponder(const Assets& assets, ContentPolicySources sources)
    : assets_(assets), exports_(assets), sources_(std::move(sources)) {}

AssetResponse SchemeResponder::serve(const std::string& key) const {
  AssetResponse response;
  auto bytes = assets_.get(key);
  if (!bytes) {
    response.status = 500;
    response.mime_type = "text/plain";
    response.body = "The embedded front end is damaged.";
    return response;
  }
  response.asset = key;
  // The type is worked out from the bytes as well as the key, so this has to come before they are
  // moved into the body.
  response.mime_type = mime_type_for(key, *bytes);
  if (response.mime_type == "text/html") {
    auto policy = content_security_policy(assets_.inline_hashes(key), sources_);
    if (is_header_value(policy)) response.content_security_policy = std::move(policy);
  }
  response.body = std::move(*bytes);
  return response;
}

AssetResponse SchemeResponder::respond(std::string_view target) const {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const std::string_view request_path = path.empty() ? std::string_view("/") : path;
  std::string_view p = request_path;
  while (p.starts_with('/')) p.remove_prefix(1);
  // An exported path is served as it stands; identifier pages only for paths that are not
  // (both matched undecoded).
  if (auto exported = exports_.resolve(p)) {
    // An exported file that cannot be read skips the placeholder branch and goes on to the general
    // lookup below.
    auto response = serve("/" + *exported);
    if (response.status == 200) return response;
  } else {
    auto rewritten = rewrite_uuid_segments(p);
    // With no segment replaced, the joined path would equal p, which the export list has just
    // failed to match.
    if (rewritten.rewritten) {
      std::string q;
      for (std::size_t i = 0; i < rewritten.segments.size(); ++i) {
        if (i) q += '/';
        q += rewritten.segments[i];
      }
      if (auto found = exports_.resolve(q)) {
        auto response = serve("/" + *found);
        if (response.status == 200) {
          kLog.debug("serving {} for {}", *found, request_path);
          return response;
        }
        kLog.warn("the export lists {} for {} but it could not be read; answering as for any other path", *found,
                  request_path);
      }
    }
  }
  auto key = assets_.resolve(request_path);
  if (!key) {
    AssetResponse response;
    response.status = 404;
    response.mime_type = "text/plain";
    response.body = "Not found.";
    return response;
  }
  return serve(*key);
}

}  // namespace qv::gui

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarvelline/gui/assets.h"

namespace qv::gui {

// Answers every request of the application origin from the embedded front end. Pages of routes
// with identifiers are exported once, with every identifier segment written "__fallback__"; a
// request naming a real identifier (a UUID) is answered with that exported page.

// Five groups of 8, 4, 4, 4 and 12 ASCII hexadecimal digits (either case) joined by "-".
bool is_uuid(std::string_view text);

struct RewrittenPath {
  std::vector<std::string> segments;
  bool rewritten = false;
};
// Splits `path` (no leading "/") on "/", keeping empty segments, and writes "__fallback__" for
// each UUID segment ("__fallback__.txt" / "__fallback__.html" for a UUID stem with exactly
// that extension).
RewrittenPath rewrite_uuid_segments(std::string_view path);

// The exported files' keys without their leading "/", looked up exactly (case kept).
class ExportList {
 public:
  explicit ExportList(const Assets& assets);
  // The first of `p`, `p`.html and `p`/index.html that is exported.
  std::optional<std::string> resolve(std::string_view p) const;

 private:
  std::unordered_set<std::string> paths_;
};

struct AssetResponse {
  int status = 200;
  std::string asset;  // the key served, or empty for a 404
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // every HTML response carries one
  std::string body;
};

class SchemeResponder {
 public:
  SchemeResponder(const Assets& assets, ContentPolicySources sources);

  // The answer to `target` (a path with an optional query and fragment, as the request named
  // it). Exported paths are served as they are; identifier pages through their "__fallback__"
  // export; everything else as the asset lookup resolves it (the root page for an unknown
  // path). A 404 only when the export has no root page.
  AssetResponse respond(std::string_view target) const;

 private:
  AssetResponse serve(const std::string& key) const;

  const Assets& assets_;
  ExportList exports_;
  ContentPolicySources sources_;
};

}  // namespace qv::gui

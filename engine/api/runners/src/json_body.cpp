/*
 * Decides whether a request body may be decoded as JSON and words the refusal when it may not. The
 * checks run in a fixed order: media type (415), size (413), then syntax (400). The first failure
 * settles the reply, so an oversized body is refused before the reader sees it. A body that is
 * sound JSON but does not fit its target type is worded separately, as a 422.
 */
#include "quarvelline/engine/api/runners/json_body.h"

#include <cctype>

#include "quarvelline/base/json/reader.h"

namespace qv::engine::api::runners {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which a header byte above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

BodyRefusal refusal(int status, std::string text) { return BodyRefusal{status, std::move(text)}; }

}  // namespace

bool is_json_content_type(std::string_view value) {
  const std::string_view essence = trimmed(value.substr(0, value.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping and turns away a bare suffix: `problem+json`
  // passes, `+json` with its exactly 5 characters does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Status<BodyRefusal> check_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, "Expected request with `Content-Type: application/json`"));
  }
  if (body.size() > kMaxJsonBodyBytes) {
    return std::unexpected(
        refusal(413, fmt::format("Failed to buffer the request body: length limit of {} bytes exceeded", kMaxJsonBodyBytes)));
  }
  json::Reader reader(body);
  auto read = reader.skip();
  // Runs only after a successful skip, so the error reported is the first one met.
  if (read) read = reader.finish();
  if (!read) {
    return std::unexpected(
        refusal(400, fmt::format("Failed to parse the request body as JSON: {}", read.error().message())));
  }
  return {};
}

BodyRefusal wrong_form(std::string_view reader_message) {
  return refusal(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reader_message));
}

}  // namespace qv::engine::api::runners

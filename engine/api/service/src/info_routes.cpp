// GET /v1/info (the build description) and GET /v1/health (liveness, open).
#include "quarvelline/engine/api/service/info_routes.h"

#include <algorithm>
#include <cctype>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::api::service {

namespace {

// Target that the info handler's trace line is logged under; the health handler below logs
// nothing.
constexpr log::Target api_log{"API"};

// Accepts digits without a leading zero: "0" and "10" pass, "01" fails. The empty check has to
// come first, because all_of is true for an empty range and front() needs a character.
bool numeric_identifier(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.size() == 1 || s.front() != '0';
}

// Checks the parts between dots one by one, so "a..b" and "a." fail on their empty part.
// `pre_release` adds the leading-zero rule for all-digit parts: "rc.01" fails as a pre-release but
// passes as build metadata.
bool dotted_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return false;
    const bool alnum = std::all_of(part.begin(), part.end(), [](char c) {
      // The cast is needed because isalnum is undefined for a negative char, which bytes above
      // 0x7F can be.
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
    if (!alnum) return false;
    const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (pre_release && digits && !numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

auto json_description(json::type_t<BuildInfo>) {
  return json::record<BuildInfo>(
      "BuildInfo", json::field("name", &BuildInfo::name), json::field("version", &BuildInfo::version),
      json::optional_field("commit", &BuildInfo::commit), json::optional_field("commit_short", &BuildInfo::commit_short),
      json::optional_field("branch", &BuildInfo::branch), json::optional_field("dirty", &BuildInfo::dirty),
      json::optional_field("commit_date", &BuildInfo::commit_date), json::field("built_at", &BuildInfo::built_at),
      json::optional_field("build_number", &BuildInfo::build_number),
      json::optional_field("build_id", &BuildInfo::build_id), json::field("profile", &BuildInfo::profile),
      json::field("target", &BuildInfo::target), json::field("compiler", &BuildInfo::compiler),
      json::field("os", &BuildInfo::os));
}

auto json_description(json::type_t<HealthStatus>) {
  return json::record<HealthStatus>("HealthStatus", json::field("status", &HealthStatus::status),
                                    json::field("time", &HealthStatus::time),
                                    json::field("version", &HealthStatus::version));
}

std::string to_json(const BuildInfo& info) { return json::to_text(info); }
std::string to_json(const HealthStatus& health) { return json::to_text(health); }

Result<std::string> canonical_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  // Build metadata is cut off before the dash is looked for, since it may contain dashes itself:
  // "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!dotted_identifiers(build, false)) return fail("`{}` is not a semantic version: bad build metadata", text);
  }
  std::string_view pre;
  // Only the first dash splits, so "1.0.0-a-b" has the pre-release "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!dotted_identifiers(pre, true)) return fail("`{}` is not a semantic version: bad pre-release", text);
  }
  int parts = 0;
  while (true) {
    auto dot = rest.find('.');
    if (!numeric_identifier(rest.substr(0, dot)))
      return fail("`{}` is not a semantic version: expected major.minor.patch", text);
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 3) return fail("`{}` is not a semantic version: expected major.minor.patch", text);
  return std::string(text);
}

// Writes the UTC offset as digits: "2023-11-14T22:13:20Z" becomes "2023-11-14T22:13:20+00:00".
std::string health_time(UtcMillis at) {
  std::string text = time_text::format_rfc3339(at);
  text.pop_back();  // the Z
  return text + "+00:00";
}

// Checks the version once, up front, so a bad one yields an error and no handlers, and no request
// has to deal with it.
Result<InfoHandlers> info_handlers(BuildInfo info, const Clock& clock) {
  auto version = canonical_version(info.version);
  if (!version) return std::unexpected(version.error());
  // The build description cannot change while running, so it is serialized once and shared by the
  // handler and its copies.
  auto info_body = std::make_shared<const std::string>(to_json(info));
  InfoHandlers out;
  out.info = [info_body](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    api_log.trace("GET /info");
    co_return net::ServerResponse::json(200, *info_body);
  };
  // Only the address is captured, so the clock must outlive the handlers. Captures are read
  // through the closure, which must itself live until the coroutine has finished.
  const Clock* c = &clock;
  out.health = [c, v = std::move(*version)](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    co_return net::ServerResponse::json(200, to_json(HealthStatus{"ok", health_time(c->now_utc()), v}));
  };
  return out;
}

}  // namespace qv::engine::api::service

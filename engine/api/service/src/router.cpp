// The path matcher: literal segments and UUID placeholders under /v1/.
#include "quarvelline/engine/api/service/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarvelline/base/text.h"
#include "quarvelline/engine/api/service/query_string.h"

namespace qv::engine::api::service {

namespace {

constexpr std::string_view kPrefix = "/v1/";

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty path gives one empty part. add()
// relies on this to refuse empty segments, and matches() to tell "a/" from "a". The views point
// into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Whether a decoded text placeholder is text: UTF-8 without control characters (C0, DEL, C1).
bool is_clean_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::decode_utf8(s, i);
    // A size of 0 must end the loop here, because adding it to `i` would never advance.
    if (c.size == 0 || c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F)) return false;
    i += c.size;
  }
  return true;
}

}  // namespace

// One registered path with the handlers of its methods. The segments belong to the path, so its
// methods share placeholder names and the way they are read.
struct Router::Route {
  struct Segment {
    std::string text;  // the literal, or the placeholder's name
    bool placeholder = false;
    bool as_text = false;  // a placeholder read as text, not as a UUID
  };
  struct Method {
    std::string method;
    Handler handler;
    RouteOptions options;
  };
  std::string path;
  std::vector<Segment> segments;
  std::vector<Method> methods;

  // A placeholder takes any non-empty part, still undecoded. Whether it is a UUID is decided later
  // in match(), so a malformed id is reported as such and not as an unknown path.
  bool matches(const std::vector<std::string_view>& parts) const {
    if (parts.size() != segments.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (segments[i].placeholder) {
        if (parts[i].empty()) return false;
      } else if (segments[i].text != parts[i]) {
        return false;
      }
    }
    return true;
  }
  // Literal segments win over placeholders, earlier segments first.
  bool more_specific_than(const Route& other) const {
    // Two routes that match the same parts have equal literals wherever both have one, and add()
    // refuses equal shapes, so some position differs in kind. For "a/b", the route "a/{id}" beats
    // "{x}/b" at the first segment.
    for (std::size_t i = 0; i < segments.size() && i < other.segments.size(); ++i) {
      if (segments[i].placeholder != other.segments[i].placeholder) return !segments[i].placeholder;
    }
    return false;
  }
  const Method* find(std::string_view method) const {
    for (const auto& m : methods)
      if (m.method == method) return &m;
    return nullptr;
  }
  // True if at least one method is open; match() uses it when the path is known but the method is
  // not.
  bool open() const {
    return std::any_of(methods.begin(), methods.end(), [](const Method& m) { return m.options.open; });
  }
};

Uuid ApiRequest::id(std::string_view name) const {
  for (const auto& [n, v] : ids)
    if (n == name) return v;
  // An unknown name gives a default Uuid, not an error. Names must be spelled as in the route, and
  // placeholders read as text are found through text() instead.
  return Uuid{};
}

std::string_view ApiRequest::text(std::string_view name) const {
  for (const auto& [n, v] : texts)
    if (n == name) return v;
  return {};
}

std::string_view ApiRequest::query() const { return query_of_target(head.target); }

// A request without a caller is answered with an internal error rejection. The pointer refers to
// the caller held by this request and must not be kept beyond it.
Result<const auth::Caller*, auth::AuthRejection> ApiRequest::require_caller() const {
  if (!caller) return std::unexpected(auth::AuthRejection::internal_error());
  return &*caller;
}

std::optional<std::string_view> ApiRequest::bearer_token() const {
  auto token = auth::bearer_token(head.headers);
  if (!token) return std::nullopt;
  return *token;
}

// Registers a handler under a path relative to /v1/. Each check runs before routes_ is changed, so
// a refused registration leaves the table as it was.
Status<> Router::add(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
  if (path.empty() || path.front() == '/' || path.back() == '/')
    return fail("the route path `{}` must be relative to /v1/ and must not end in a slash", path);
  std::vector<Route::Segment> segments;
  for (std::string_view part : split_path(path)) {
    if (part.empty()) return fail("the route path `{}` has an empty segment", path);
    if (part.front() == '{') {
      // Three characters are the least that hold a name: "{}" is refused, while "{id}" yields
      // "id".
      if (part.size() < 3 || part.back() != '}') return fail("the route path `{}` has a malformed placeholder", path);
      std::string name(part.substr(1, part.size() - 2));
      const bool as_text = std::find(options.text_placeholders.begin(), options.text_placeholders.end(), name) !=
                           options.text_placeholders.end();
      segments.push_back({std::move(name), true, as_text});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        return fail("the route path `{}` has a malformed placeholder", path);
      segments.push_back({std::string(part), false});
    }
  }
  // A known path gains a further method. Equal paths have equally many segments, so one index
  // serves both lists; the text or UUID reading must agree because the stored segments are shared.
  for (auto& route : routes_) {
    if (route->path != path) continue;
    if (route->find(method)) return fail("the route {} {} is registered twice", method, path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (route->segments[i].as_text != segments[i].as_text)
        return fail("the route {} {} reads its placeholders unlike the other methods of its path", method, path);
    }
    route->methods.push_back({std::string(method), std::move(handler), options});
    return {};
  }
  // Paths that differ only in placeholder names, such as "a/{id}" and "a/{name}", would match the
  // same requests with neither more specific. "a/{id}" beside "a/b" is allowed, as the literal
  // wins.
  for (auto& route : routes_) {
    bool same_shape = route->segments.size() == segments.size();
    for (std::size_t i = 0; same_shape && i < segments.size(); ++i) {
      same_shape = route->segments[i].placeholder == segments[i].placeholder &&
                   (segments[i].placeholder || route->segments[i].text == segments[i].text);
    }
    if (same_shape) return fail("the route path `{}` overlaps `{}`", path, route->path);
  }
  auto route = std::make_shared<Route>();
  route->path = std::string(path);
  route->segments = std::move(segments);
  route->methods.push_back({std::string(method), std::move(handler), options});
  routes_.push_back(std::move(route));
  return {};
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& route : routes_)
    for (const auto& m : route->methods) out.push_back({m.method, route->path, m.options.open});
  return out;
}

// Picks the route by path alone and only then looks for the method. A literal route without the
// method therefore gives method_not_allowed, even if a placeholder route would have had it.
// Without the prefix or a matching route, the default Match is returned.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  if (!path.starts_with(kPrefix)) return out;
  const auto parts = split_path(path.substr(kPrefix.size()));
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (!route->matches(parts)) continue;
    if (!best || route->more_specific_than(*best)) best = route.get();
  }
  if (!best) return out;
  // Stands for the path as a whole and matters when the method is missing; a method that is found
  // overwrites it below.
  out.open = best->open();
  const Route::Method* m = best->find(method);
  // HEAD falls back to the GET handler only if the path has no HEAD of its own; head_only tells
  // the caller about the substitution.
  if (!m && method == "HEAD") {
    m = best->find("GET");
    out.head_only = m != nullptr;
  }
  if (!m) {
    out.kind = Match::Kind::method_not_allowed;
    return out;
  }
  // The options are copied before the placeholders are read, so a bad_id match carries them too.
  // body_limit(), secret_body() and too_large() depend on that.
  out.open = m->options.open;
  out.body_limit = m->options.body_limit;
  out.secret_body = m->options.secret_body;
  out.stream_body = m->options.stream_body;
  out.ignores_body = m->options.ignores_body;
  if (m->options.too_large) out.too_large = &m->options.too_large;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& segment = best->segments[i];
    if (!segment.placeholder) continue;
    // Decoding follows the split, so an escaped slash stays within its segment. A plus sign is
    // kept, since it means a blank only in queries.
    std::string value = text::percent_decode(parts[i], text::PlusSign::kept);
    if (segment.as_text) {
      if (!is_clean_text(value)) {
        out.kind = Match::Kind::bad_id;
        out.bad_id_text = fmt::format("Invalid URL: Cannot parse `{}`: the segment is not UTF-8 text without control characters",
                                      segment.text);
        out.ids.clear();
        out.texts.clear();
        return out;
      }
      out.texts.emplace_back(segment.text, std::move(value));
      continue;
    }
    auto id = Uuid::parse(value);
    if (!id) {
      out.kind = Match::Kind::bad_id;
      out.bad_id_text = fmt::format("Invalid URL: Cannot parse `{}` with value `{}`: UUID parsing failed: {}",
                                    segment.text, value, id.error().message());
      out.ids.clear();
      return out;
    }
    out.ids.emplace_back(segment.text, *id);
  }
  out.kind = Match::Kind::found;
  // Points into the route's method list, which may move when add() puts another method on the same
  // path; a Match must not be kept across such a call.
  out.handler = &m->handler;
  return out;
}

std::optional<std::size_t> Router::body_limit(std::string_view method, std::string_view path) const {
  auto m = match(method, path);
  // A malformed id still has a route and method, so their limit applies to it as well.
  if (m.kind == Match::Kind::found || m.kind == Match::Kind::bad_id) return m.body_limit;
  return std::nullopt;
}

bool Router::secret_body(std::string_view method, std::string_view path) const {
  auto m = match(method, path);
  return (m.kind == Match::Kind::found || m.kind == Match::Kind::bad_id) && m.secret_body;
}

bool Router::stream_body(std::string_view method, std::string_view path) const {
  auto m = match(method, path);
  // bad_id does not count here, because such a match has no handler to take the stream.
  return m.kind == Match::Kind::found && m.stream_body;
}

bool Router::ignores_body(std::string_view method, std::string_view path) const {
  auto m = match(method, path);
  if (m.kind == Match::Kind::found) return m.ignores_body;
  // With the method missing, the body is ignored if the path has at least one open method.
  return m.open && m.kind == Match::Kind::method_not_allowed;
}

std::optional<net::ServerResponse> Router::too_large(std::string_view method, std::string_view path) const {
  auto m = match(method, path);
  // Runs the route's own reply function; without one the result is empty and the reply is left to
  // the caller.
  if ((m.kind == Match::Kind::found || m.kind == Match::Kind::bad_id) && m.too_large != nullptr) return (*m.too_large)();
  return std::nullopt;
}

}  // namespace qv::engine::api::service

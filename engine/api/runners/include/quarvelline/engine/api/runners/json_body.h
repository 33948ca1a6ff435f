#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/entry_points.h"

namespace qv::engine::api::runners {

// The refusal of a request body, answered as plain text before the handler does anything.
struct BodyRefusal {
  int status = 400;
  std::string text;
  friend bool operator==(const BodyRefusal&, const BodyRefusal&) = default;
};

// The largest JSON body a runner route reads.
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{2} * 1024 * 1024;

// application/json or application/<anything>+json, parameters allowed, letter case free.
bool is_json_content_type(std::string_view value);

// The checks before the body's form: a JSON content type (415), at most kMaxJsonBodyBytes
// (413), exactly one well-formed JSON value followed by nothing but white space (400).
Status<BodyRefusal> check_json_body(std::optional<std::string_view> content_type, std::string_view body);

// The refusal of a well-formed body of the wrong form (422), with the reader's message
// (after the key path of the failing value, when it lies inside one).
BodyRefusal wrong_form(std::string_view reader_message);

// Reads a request body as a T, or gives the refusal the route answers with.
template <class T>
Result<T, BodyRefusal> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (auto checked = check_json_body(content_type, body); !checked) return std::unexpected(std::move(checked.error()));
  auto value = json::read_text<T>(body);
  if (!value) return std::unexpected(wrong_form(value.error().message_with_path()));
  return std::move(*value);
}

}  // namespace qv::engine::api::runners

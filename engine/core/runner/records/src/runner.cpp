/*
 * Converts runners and their enums to text and back through the JSON descriptions of their types,
 * which also supply the words as_str returns. OptionalMillis handles a time that may be absent:
 * null stands for none, and any other value must be an RFC 3339 time.
 */
#include "quarvelline/engine/core/runner/records/runner.h"

namespace qv::engine::core::runner::records {

std::string_view as_str(RunnerMode mode) { return json::description_of<RunnerMode>().text_of(mode); }
std::string_view as_str(RunnerStatus status) { return json::description_of<RunnerStatus>().text_of(status); }

namespace detail {

json::ReadStatus OptionalMillis::read(json::Reader& reader, std::optional<Instant>& value) const {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token == json::Token::null) {
    value.reset();
    return reader.null();
  }
  Instant at{};
  // Read into a local first, so a malformed time leaves the caller's value as it was.
  if (auto s = json::as_text<json::Rfc3339Millis>.read(reader, at); !s) return s;
  value = at;
  return {};
}

void OptionalMillis::write(json::Writer& writer, const std::optional<Instant>& value) const {
  if (value) {
    writer.string(json::Rfc3339Millis::format(*value));
  } else {
    writer.null();
  }
}

}  // namespace detail

std::string to_json(const Runner& runner, json::Layout layout) { return json::to_text(runner, layout); }

Result<Runner> runner_from_json(std::string_view text) { return json::from_text<Runner>(text); }

}  // namespace qv::engine::core::runner::records

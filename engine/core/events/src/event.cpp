/*
 * Turns events into JSON text and back through the record description in the header. Writing goes
 * through one cached string per event, which both JSON accessors share. Reading takes the same
 * description, with timestamps passing through a parser that first rewrites a trailing zone word.
 */
#include "quarvelline/engine/core/events/event.h"

#include <cctype>

#include <fmt/format.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"

namespace qv::engine::core::events {
namespace {

constexpr log::Target kLog("EVENTS");

bool ends_with_utc_word(std::string_view text) {
  if (text.size() < 3) return false;
  const std::string_view tail = text.substr(text.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'u' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 't' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'c';
}

}  // namespace

namespace detail {
void log_payload_failure(const Error& error) {
  kLog.error("Failed to serialize event payload: {}", error.message());
}
}  // namespace detail

Result<Instant> EventTime::parse(std::string_view text) {
  if (!ends_with_utc_word(text)) return time_text::parse_rfc3339(text);
  // "2026-03-05 14:07:09.120 UTC": the zone word stands for Z, with or without a blank before it.
  std::string_view rest = text.substr(0, text.size() - 3);
  // Only one blank is dropped: "14:07:09.120 UTC" becomes "14:07:09.120Z", and "14:07:09.5utc"
  // becomes "14:07:09.5Z".
  if (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  std::string zulu(rest);
  zulu.push_back('Z');
  return time_text::parse_rfc3339(zulu);
}

const std::string& Event::json_text() const {
  // Readers arriving together wait here until the text is complete, so the returned reference
  // stays unchanged for the event's lifetime.
  std::call_once(text_once_, [this] { text_ = json::to_text(*this); });
  return text_;
}

std::string_view Event::json_members() const {
  std::string_view all = json_text();
  // Drops the outer braces without copying, so the view must not outlive the event.
  return all.substr(1, all.size() - 2);
}

std::string Event::debug_string() const {
  return fmt::format("Event {{ topic: {}, timestamp: {}, payload: {} }}", topic.debug_string(),
                     time_text::format_rfc3339(timestamp), json::dump(payload));
}

Result<Event> read_event(std::string_view text) { return json::from_text<Event>(text); }

}  // namespace qv::engine::core::events

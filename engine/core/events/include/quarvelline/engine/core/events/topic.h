#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/uuid.h"

namespace qv::engine::core::events {

// What an event is about: a runner's id, a run's id (step snapshots of a run in flight), a
// repository job's id, or the plug-in catalogue's fixed id. Compared byte for byte.
struct Topic {
  Uuid id;

  constexpr Topic() = default;
  // Every id that names a runner, a run or a job is the topic of its events.
  constexpr Topic(const Uuid& uuid) : id(uuid) {}  // NOLINT(google-explicit-constructor)

  // 36 characters, lower-case hexadecimal in the groups 8-4-4-4-12.
  std::string to_string() const { return id.to_string(); }
  // "Topic(71756172-7665-6c6c-706c-7567696e7301)".
  std::string debug_string() const;

  friend constexpr std::strong_ordering operator<=>(const Topic&, const Topic&) = default;
  friend constexpr bool operator==(const Topic&, const Topic&) = default;
};

// The topic of every plug-in event: the ASCII text "quarvellplugins" and one byte 0x01.
inline constexpr Topic PLUGIN_CATALOG_TOPIC{Uuid(std::array<std::uint8_t, 16>{
    'q', 'u', 'a', 'r', 'v', 'e', 'l', 'l', 'p', 'l', 'u', 'g', 'i', 'n', 's', 0x01})};

}  // namespace qv::engine::core::events

// Topics in records: read from any UUID text form, written hyphenated in lower case.
template <>
struct qv::json::TextCodec<qv::engine::core::events::Topic> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static qv::Result<qv::engine::core::events::Topic> parse(std::string_view text) {
    auto id = qv::Uuid::parse(text);
    if (!id) return qv::fail("UUID parsing failed: {}", id.error().message());
    return qv::engine::core::events::Topic(*id);
  }
  static std::string format(const qv::engine::core::events::Topic& topic) { return topic.to_string(); }
};

template <>
struct fmt::formatter<qv::engine::core::events::Topic> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qv::engine::core::events::Topic& topic, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", topic.to_string());
  }
};

// The end of a recorder's run, shared by every recorder: await the part writes, then merge
// what the plan says and remove the merged parts; each recorder says it in its own words.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/journal/part_series.h"

namespace qv::engine::core::journal::detail {

// A recorder's log lines at the end of its run; empty ones are not said.
struct FinishVoice {
  std::function<void()> nothing;         // neither final file nor parts
  std::function<void()> already_merged;  // final file there, nothing new
  std::function<void()> appending;       // final file there, this recorder's parts go into it
  std::function<void(std::size_t parts)> merging;
  std::function<void(const RemovalFailure&)> not_removed;
  std::function<void(std::size_t parts)> merged;
};

// Awaits every part write (the first failure ends it), then merges per `PartSeries::plan` and
// removes the merged parts. Answers the final path, also when nothing was written.
boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish_series(PartSeries& series,
                                                                                         std::string_view kind_word,
                                                                                         FinishVoice voice);

}  // namespace qv::engine::core::journal::detail

/*
 * Ends a recorder's part series: it seals the stream, waits for the part writes, asks the series
 * for a plan and, unless there is nothing to merge, runs the merge and reports its outcome through
 * the voice's callbacks.
 */
#include "finish.h"

#include <string>

namespace qv::engine::core::journal::detail {

boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish_series(PartSeries& series,
                                                                                         std::string_view kind_word,
                                                                                         FinishVoice voice) {
  // Copied into the coroutine's own frame, so the merge after the drain does not depend on the
  // viewed text still being there.
  const std::string kind(kind_word);
  series.seal_stream();
  if (auto drained = co_await series.drain(); !drained) {
    (void)co_await series.write_held_part();
    co_return std::unexpected(std::move(drained.error()));
  }
  FinishPlan plan = series.plan();
  const std::filesystem::path path = series.final_path();
  switch (plan.kind) {
    case FinishPlan::Kind::nothing:
      if (voice.nothing) voice.nothing();
      co_return path;
    case FinishPlan::Kind::already_merged:
      if (voice.already_merged) voice.already_merged();
      co_return path;
    case FinishPlan::Kind::append:
      if (voice.appending) voice.appending();
      break;
    case FinishPlan::Kind::merge: break;
  }
  // Counted before the plan is moved into the merge, since both messages need the number.
  const std::size_t parts = plan.parts.size();
  if (voice.merging) voice.merging(parts);
  auto merged = co_await series.merge(std::move(plan), kind);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  // Parts that could not be removed are reported one by one but do not fail the run: the final
  // path is still answered.
  for (const auto& failure : *merged) {
    if (voice.not_removed) voice.not_removed(failure);
  }
  if (voice.merged) voice.merged(parts);
  co_return path;
}

}  // namespace qv::engine::core::journal::detail

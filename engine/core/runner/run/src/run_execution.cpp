/*
 * Checks that the services a run depends on are there, then builds the Run and drives it to its
 * end; two small helpers derive an instance's seed and word a step total.
 */
#include "run.h"

#include <algorithm>

#include "quarvelline/sdk/quant/seed.h"

namespace qv::engine::core::runner::run {

std::uint64_t instance_seed(std::uint64_t run_seed, const AlgorithmInstanceId& instance) {
  return sdk::quant::derive_seed(run_seed, fmt::format("algorithm/{}", instance.to_string()));
}

std::string format_step_total(std::optional<std::uint64_t> total) {
  return total ? std::to_string(*total) : std::string("indefinite");
}

// The context is held by reference across suspensions, so it must outlive the awaitable.
boost::asio::awaitable<Status<records::RunnerError>> run_execution(ExecutionContext& context, RunServices services,
                                                                RunControl control) {
  if (services.file_system == nullptr) co_return std::unexpected(records::RunnerError::io("The run needs a file system."));
  const bool live = std::ranges::any_of(context.data_sources, [](auto& source) { return source.second.source.live() != nullptr; });
  if (live && services.timers == nullptr) co_return std::unexpected(records::RunnerError::io("A live run needs timers."));
  // Awaited here rather than handed back, since execute works on this local Run.
  Run run(context, std::move(services), control);
  co_return co_await run.execute();
}

}  // namespace qv::engine::core::runner::run

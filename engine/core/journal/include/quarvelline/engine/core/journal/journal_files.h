#pragma once

#include <filesystem>
#include <string_view>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/records.h"

// The names of an algorithm instance's journal files, apart from the journals that write them
// (algorithm_journal.h), for the readers that need no runtime.
namespace qv::engine::core::journal {

// "decisions", "orders" or "account": the journal's name in its file name and log lines.
template <class Row>
constexpr std::string_view journal_kind();
template <>
constexpr std::string_view journal_kind<DecisionRecord>() { return "decisions"; }
template <>
constexpr std::string_view journal_kind<OrderEvent>() { return "orders"; }
template <>
constexpr std::string_view journal_kind<AccountEvent>() { return "account"; }

// <run directory>/<algorithm_instance_id>.parquet: the file every per-instance recording is
// named after.
std::filesystem::path algorithm_file_path(const std::filesystem::path& storage, const Uuid& runner_id,
                                          const Uuid& run_id, const Uuid& algorithm_id);
// The final file of one journal: the algorithm file path with its extension replaced by
// "<kind>.parquet".
std::filesystem::path journal_path(const std::filesystem::path& algorithm_file_path, std::string_view kind);

}  // namespace qv::engine::core::journal

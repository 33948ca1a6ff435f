// Bringing back, at start-up, the runs that an earlier engine left without an end: their part
// files merged into their recordings, their results rebuilt, their end recorded as a failure.
#include "quarvelline/engine/core/runner/controller/run_recovery.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"

namespace qv::engine::core::runner::controller {

namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("RUNNER");

// One recording of a run folder that has part files: its final file and its parts in order.
struct Recording {
  fs::path final_path;
  std::vector<journal::PartFile> parts;
};

// What the files of a run folder tell of when the run wrote them.
struct WriteTimes {
  std::int64_t first_ns = std::numeric_limits<std::int64_t>::max();
  std::int64_t last_ns = std::numeric_limits<std::int64_t>::min();

  void add(std::int64_t ns) {
    first_ns = std::min(first_ns, ns);
    last_ns = std::max(last_ns, ns);
  }
  bool any() const { return first_ns <= last_ns; }
};

bool is_missing(const files::FileError& error) { return error.code() == std::errc::no_such_file_or_directory; }

// The recordings with part files in `folder`, and the write times of the regular files there.
std::vector<Recording> recordings_in(files::FileSystem& fs, const fs::path& folder, WriteTimes& times) {
  std::vector<Recording> out;
  auto names = fs.list(folder);
  if (!names) {
    if (!is_missing(names.error())) kLog.warn("Failed to look for part files: {}", names.error().message());
    return out;
  }
  constexpr std::string_view kPart = ".part-";
  std::set<std::string> stems;
  for (const std::string& name : *names) {
    if (auto info = fs.stat(folder / name); info && info->kind == files::FileInfo::Kind::regular) {
      times.add(info->modified_ns);
    }
    const std::size_t at = name.rfind(kPart);
    if (at == std::string::npos || at == 0) continue;
    const std::string stem = name.substr(0, at);
    if (journal::parse_part_file_name(stem + std::string(kPart), folder / name)) stems.insert(stem);
  }
  for (const std::string& stem : stems) {
    Recording recording{folder / (stem + ".parquet"), {}};
    recording.parts = journal::list_part_files(fs, recording.final_path);
    if (!recording.parts.empty()) out.push_back(std::move(recording));
  }
  return out;
}

// Merges a recording's readable parts into its final file, then removes every part. A part
// older than a final file already there went into it by a merge that stopped before removing
// it. Fails, removing nothing, when the final file cannot be looked at or the merge fails.
Status<> merge_recording(files::FileSystem& fs, const Recording& recording) {
  std::optional<std::int64_t> final_written;
  if (auto info = fs.stat(recording.final_path); info) {
    final_written = info->modified_ns;
  } else if (!is_missing(info.error())) {
    return fail("{}", info.error().message());
  }
  std::vector<fs::path> sources;
  if (final_written) sources.push_back(recording.final_path);
  std::vector<fs::path> gone;
  for (const journal::PartFile& part : recording.parts) {
    gone.push_back(part.path);
    auto info = fs.stat(part.path);
    if (!info) continue;
    if (final_written && info->modified_ns <= *final_written) continue;
    auto opened = columnar::ParquetFile::open(fs, part.path);
    // A part that could not be read is kept for a later start; only damaged bytes are dropped.
    if (!opened && opened.error().kind() == columnar::ErrorKind::io) return fail("{}", opened.error().message());
    if (!opened) {
      kLog.warn("Dropped {}, a part file cut short: {}", part.path.string(), opened.error().message());
      continue;
    }
    sources.push_back(part.path);
  }
  if (sources.size() > (final_written ? 1U : 0U)) {
    if (auto merged = journal::merge_part_files(fs, recording.final_path, sources, "Recording"); !merged) {
      return fail("{}", merged.error().message());
    }
  }
  for (const auto& failure : journal::remove_parts(fs, gone)) {
    kLog.warn("Failed to remove {} after recovering {}: {}", failure.path.string(), recording.final_path.string(),
              failure.error.message());
  }
  if (auto synced = fs.sync_directory(recording.final_path.parent_path()); !synced) {
    kLog.warn("Failed to sync {}: {}", recording.final_path.parent_path().string(), synced.error().message());
  }
  return {};
}

// The rows of a merged recording; none when it is missing or cannot be read.
std::optional<journal::Table> read_recording(files::FileSystem& fs, const fs::path& path,
                                             std::vector<std::string> columns) {
  if (auto there = files::exists(fs, path); !there || !*there) return std::nullopt;
  auto table = journal::read_table(fs, path, std::move(columns), "Failed to open");
  if (!table) {
    kLog.warn("Failed to read {} while recovering its run: {}", path.string(), table.error().message());
    return std::nullopt;
  }
  return std::move(*table);
}

const std::vector<double>* doubles(const journal::Table& table, std::string_view name) {
  const columnar::ColumnData* column = table.find(name);
  return column == nullptr ? nullptr : std::get_if<std::vector<double>>(&column->values);
}

const columnar::StringColumn* texts(const journal::Table& table, std::string_view name) {
  const columnar::ColumnData* column = table.find(name);
  return column == nullptr ? nullptr : std::get_if<columnar::StringColumn>(&column->values);
}

std::optional<sdk::quant::OrderStatus> order_status_of(std::string_view text) {
  for (auto s : {sdk::quant::OrderStatus::pending, sdk::quant::OrderStatus::open, sdk::quant::OrderStatus::triggered,
                 sdk::quant::OrderStatus::partially_filled, sdk::quant::OrderStatus::filled, sdk::quant::OrderStatus::canceled,
                 sdk::quant::OrderStatus::rejected, sdk::quant::OrderStatus::expired}) {
    if (sdk::quant::as_str(s) == text) return s;
  }
  return std::nullopt;
}

// The figures of one instance as far as its merged recordings tell them; the steps its
// timeline covers go to `steps`.
records::AlgorithmResults instance_results(files::FileSystem& fs, const fs::path& algorithm_file, bool margin_account,
                                          std::uint64_t& steps) {
  records::AlgorithmResults results;
  if (auto timeline = read_recording(fs, algorithm_file, {"free", "frozen", "liabilities"})) {
    steps = timeline->rows;
    const auto* free = doubles(*timeline, "free");
    const auto* frozen = doubles(*timeline, "frozen");
    const auto* liabilities = doubles(*timeline, "liabilities");
    if (free != nullptr && frozen != nullptr && liabilities != nullptr) {
      for (std::size_t i = 0; i < timeline->rows; ++i) {
        records::StateSample sample;
        sample.net_worth.free_collateral = (*free)[i];
        sample.net_worth.frozen_collateral = (*frozen)[i];
        sample.total_liabilities = (*liabilities)[i];
        sample.margin_account = margin_account;
        results.record_state_sample(sample);
      }
    }
  }
  if (auto orders = read_recording(fs, journal::journal_path(algorithm_file, "orders"), {"cause", "status", "fee", "fee_asset"})) {
    const auto* cause = texts(*orders, "cause");
    const auto* status = texts(*orders, "status");
    const auto* fee = doubles(*orders, "fee");
    const auto* fee_asset = texts(*orders, "fee_asset");
    const columnar::ColumnData* fee_column = orders->find("fee");
    const columnar::ColumnData* asset_column = orders->find("fee_asset");
    if (cause != nullptr && status != nullptr && fee != nullptr && fee_asset != nullptr) {
      for (std::size_t i = 0; i < orders->rows; ++i) {
        broker::OrderEvent event;
        const auto parsed_cause = broker::parse_cause(cause->at(i));
        const auto parsed_status = order_status_of(status->at(i));
        if (!parsed_cause || !parsed_status) continue;
        event.cause = *parsed_cause;
        event.status = *parsed_status;
        if (fee_column->is_valid(i)) event.fee = (*fee)[i];
        if (asset_column->is_valid(i)) {
          if (auto asset = Uuid::parse(fee_asset->at(i))) event.fee_asset = *asset;
        }
        results.record_order_event(event);
      }
    }
  }
  if (auto decisions = read_recording(fs, journal::journal_path(algorithm_file, "decisions"), {"action"})) {
    results.record_decisions(decisions->rows);
  }
  if (auto account = read_recording(fs, journal::journal_path(algorithm_file, "account"), {"kind", "asset", "amount"})) {
    const auto* kind = texts(*account, "kind");
    const auto* asset = texts(*account, "asset");
    const auto* amount = doubles(*account, "amount");
    if (kind != nullptr && asset != nullptr && amount != nullptr) {
      for (std::size_t i = 0; i < account->rows; ++i) {
        broker::AccountEvent event;
        const auto parsed = broker::parse_account_event_kind(kind->at(i));
        if (!parsed) continue;
        event.kind = *parsed;
        if (account->find("asset")->is_valid(i)) {
          if (auto id = Uuid::parse(asset->at(i))) event.asset = *id;
        }
        if (account->find("amount")->is_valid(i)) event.amount = (*amount)[i];
        results.record_account_event(event);
      }
    }
  }
  return results;
}

bool has_part_files(files::FileSystem& fs, const fs::path& folder) {
  auto names = fs.list(folder);
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [](const std::string& name) {
    return name.find(".part-") != std::string::npos && name.ends_with(".parquet");
  });
}

// Whether a run folder is one to recover, and the end record it had (a paused one).
struct Unfinished {
  std::optional<records::ExecutionInfo> earlier;
};
std::optional<Unfinished> unfinished(files::FileSystem& fs, const fs::path& storage, const records::Runner& runner,
                                     const records::RunId& run) {
  const fs::path info_path = records::run_info_path(storage, runner.id, run);
  auto there = files::exists(fs, info_path);
  if (!there) {
    kLog.warn("Failed to look for the end of run {}: {}", run.to_string(), there.error().message());
    return std::nullopt;
  }
  if (!*there) return Unfinished{};
  if (runner.paused_run == run) return std::nullopt;
  auto info = records::read_run_info(fs, storage, runner.id, run);
  if (!info || !std::holds_alternative<records::Paused>(info->outcome)) return std::nullopt;
  // Paused once, then resumed, and never ended: the runner is no longer paused in it, the
  // resume took its state, and what it recorded is still in parts.
  const fs::path folder = records::run_directory(storage, runner.id, run);
  if (auto state = files::exists(fs, records::run_state_path(folder)); !state || *state) return std::nullopt;
  if (!has_part_files(fs, folder) && !has_part_files(fs, folder / "feed")) return std::nullopt;
  return Unfinished{std::move(*info)};
}

Result<RecoveredRun> recover_run(files::FileSystem& fs, const fs::path& storage, const records::Runner& runner,
                                 const records::RunId& run, std::optional<records::ExecutionInfo> earlier) {
  const fs::path folder = records::run_directory(storage, runner.id, run);
  WriteTimes times;
  std::vector<Recording> recordings = recordings_in(fs, folder, times);
  for (auto& recording : recordings_in(fs, folder / "feed", times)) recordings.push_back(std::move(recording));
  // A run killed before it wrote anything left its folder alone: the folder's time is its start.
  if (!times.any()) {
    if (auto entry = fs.stat(folder); entry) times.add(entry->modified_ns);
  }
  for (const Recording& recording : recordings) {
    if (auto merged = merge_recording(fs, recording); !merged) {
      return fail("Failed to merge the part files of {}: {}", recording.final_path.string(), merged.error().message());
    }
  }

  std::uint64_t steps = 0;
  std::optional<records::RunResults> results = records::load_run_results(fs, folder);
  const bool rebuild = !results;
  if (rebuild) {
    results.emplace();
    results->id = run;
    results->runner = runner.id;
  }
  const bool margin_account = runner.config.settings().margin.has_value();
  for (const auto& [instance, description] : runner.algorithms) {
    std::uint64_t covered = 0;
    auto figures =
        instance_results(fs, journal::algorithm_file_path(storage, runner.id, run, instance), margin_account, covered);
    steps = std::max(steps, covered);
    if (rebuild) results->algorithms.insert_or_assign(instance, std::move(figures));
  }
  if (rebuild) {
    if (auto saved = records::save_run_results(fs, *results, folder); !saved) {
      return fail("{}", saved.error().message());
    }
  }

  records::ExecutionInfo info;
  info.id = run;
  info.runner = runner;
  info.outcome = records::Failed{recovered_run_message(steps)};
  using Time = decltype(info.started_at);
  const auto at = [](std::int64_t ns) { return Time(std::chrono::nanoseconds(ns)); };
  if (times.any()) {
    info.started_at = at(times.first_ns);
    info.finished_at = at(times.last_ns);
  }
  info.steps_completed = steps;
  if (earlier) {
    info.runner = earlier->runner;  // the set-up the run started with
    info.continue_from(*earlier);
    info.seed = earlier->seed;
    info.steps_total = earlier->steps_total;
  }
  if (auto saved = records::save_execution_info(fs, info, folder); !saved) return fail("{}", saved.error().fmt());
  return RecoveredRun{run, steps};
}

}  // namespace

std::string recovered_run_message(std::uint64_t steps) {
  return fmt::format("The engine stopped before the run ended; what it recorded was recovered at the next start and "
                     "covers {} steps.",
                     steps);
}

std::vector<RecoveredRun> recover_unfinished_runs(files::FileSystem& fs, const fs::path& storage,
                                                  const records::Runner& runner) {
  std::vector<RecoveredRun> recovered;
  const fs::path folder = records::runner_directory(storage, runner.id);
  auto names = fs.list(folder);
  if (!names) {
    if (!is_missing(names.error())) kLog.warn("Failed to look for unfinished runs: {}", names.error().message());
    return recovered;
  }
  for (const std::string& name : *names) {
    const auto run = Uuid::read(name);
    if (!run || run->to_string() != name) continue;
    auto entry = fs.stat(folder / name);
    if (!entry || entry->kind != files::FileInfo::Kind::directory) continue;
    auto wanted = unfinished(fs, storage, runner, *run);
    if (!wanted) continue;
    auto done = recover_run(fs, storage, runner, *run, std::move(wanted->earlier));
    if (!done) {
      kLog.error("Failed to recover run {} of runner {}: {}", name, runner.id.to_string(), done.error().message());
      continue;
    }
    kLog.info("Recovered run {} of runner {}: the engine stopped before it ended; {} steps recorded", name,
              runner.id.to_string(), done->steps);
    recovered.push_back(*done);
  }
  return recovered;
}

}  // namespace qv::engine::core::runner::controller

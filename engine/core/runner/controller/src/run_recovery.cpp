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
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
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

// The write times of the regular files in `folder`.
void note_write_times(files::FileSystem& fs, const fs::path& folder, WriteTimes& times) {
  auto names = fs.list(folder);
  if (!names) {
    if (!is_missing(names.error())) kLog.warn("Failed to look for part files: {}", names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    if (auto info = fs.stat(folder / name); info && info->kind == files::FileInfo::Kind::regular) {
      times.add(info->modified_ns);
    }
  }
}

// The recordings with part files in `folder`.
std::vector<Recording> recordings_with_parts(files::FileSystem& fs, const fs::path& folder) {
  std::vector<Recording> out;
  for (fs::path& final_path : journal::recordings_in(fs, folder)) {
    Recording recording{std::move(final_path), {}};
    recording.parts = journal::list_part_files(fs, recording.final_path);
    if (!recording.parts.empty()) out.push_back(std::move(recording));
  }
  return out;
}

// Merges a recording's readable parts into its final file, then removes every part. A final
// file already there holds every part beside it: a run's end moves it into place only once it
// holds them all, and removes them after (a stream of the parts writes the last of their files
// as late as its own footer, so their times tell nothing). Fails, removing nothing, when the
// final file cannot be looked at or the merge fails.
Status<> merge_recording(files::FileSystem& fs, const Recording& recording) {
  auto merged_already = files::exists(fs, recording.final_path);
  if (!merged_already) return fail("{}", merged_already.error().message());
  std::vector<fs::path> sources;
  std::vector<fs::path> gone;
  for (const journal::PartFile& part : recording.parts) {
    gone.push_back(part.path);
    if (*merged_already) continue;
    auto opened = columnar::ParquetFile::open(fs, part.path);
    // A part that could not be read is kept for a later start; only damaged bytes are dropped.
    if (!opened && opened.error().kind() == columnar::ErrorKind::io) return fail("{}", opened.error().message());
    if (!opened) {
      kLog.warn("Dropped {}, a part file cut short: {}", part.path.string(), opened.error().message());
      continue;
    }
    sources.push_back(part.path);
  }
  if (!sources.empty()) {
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

// Whether the figures the run wrote say what those rebuilt from its recordings say, for every
// figure that can be rebuilt: the same instances, their activity, fees and equity.
bool tells_the_same(const records::RunResults& written, const records::RunResults& rebuilt) {
  if (written.algorithms.size() != rebuilt.algorithms.size()) return false;
  for (const auto& [instance, figures] : rebuilt.algorithms) {
    const auto it = written.algorithms.find(instance);
    if (it == written.algorithms.end()) return false;
    const records::AlgorithmResults& kept = it->second;
    if (kept.activity != figures.activity || kept.fees_paid != figures.fees_paid) return false;
    if (kept.net_worth.has_value() != figures.net_worth.has_value()) return false;
    if (figures.net_worth) {
      const records::NetWorthResult& a = *kept.net_worth;
      const records::NetWorthResult& b = *figures.net_worth;
      if (a.starting_equity != b.starting_equity || a.ending_equity != b.ending_equity || a.peak != b.peak ||
          a.max_drawdown_percent != b.max_drawdown_percent) {
        return false;
      }
    }
  }
  return true;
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
  // A runner paused in this run keeps it whole for its resume, whatever its folder holds.
  if (runner.paused_run == run) return std::nullopt;
  if (!*there) return Unfinished{};
  auto info = records::read_run_info(fs, storage, runner.id, run);
  if (!info || !std::holds_alternative<records::Paused>(info->outcome)) return std::nullopt;
  // Paused once, then resumed, and never ended: the runner is no longer paused in it, the
  // resume took its state, and what it recorded is still in parts (or counted by the
  // checkpoint its pause left, should it have recorded nothing since).
  const fs::path folder = records::run_directory(storage, runner.id, run);
  if (auto state = files::exists(fs, records::run_state_path(folder)); !state || *state) return std::nullopt;
  auto checkpoint = files::exists(fs, records::run_checkpoint_path(folder));
  if (!has_part_files(fs, folder) && !has_part_files(fs, folder / "feed") && !(checkpoint && *checkpoint)) {
    return std::nullopt;
  }
  return Unfinished{std::move(*info)};
}

// Where the rows of one recording come from when its run is cut at its checkpoint: the first
// `rows` rows of `sources` in order; `leftovers` go once they are in its final file.
struct CutRecording {
  fs::path final_path;
  std::uint64_t rows = 0;
  std::vector<fs::path> sources;
  bool done = false;  // the final file holds those rows and no more
  std::vector<fs::path> leftovers;
};

Result<std::uint64_t> rows_of(files::FileSystem& fs, const fs::path& path) {
  auto rows = columnar::count_rows(fs, path);
  if (!rows) return fail("{}", rows.error().message());
  return *rows;
}

// The sources of a recording's first `wanted` rows: its final file when the run's end wrote it
// (every row the run recorded is there), else its parts in number order, the rows of the part
// that was still being written when the engine stopped taken from the seal files the
// checkpoints made of it. Fails when they hold fewer rows than `wanted`: what the checkpoint
// counts is not on disk.
Result<CutRecording> plan_cut(files::FileSystem& fs, const fs::path& final_path, std::uint64_t wanted) {
  CutRecording cut{final_path, wanted, {}, false, {}};
  journal::RecordingPieces pieces = journal::list_recording_pieces(fs, final_path);
  for (const auto& part : pieces.parts) cut.leftovers.push_back(part.path);
  for (const auto& seal : pieces.seals) cut.leftovers.push_back(seal.path);
  auto there = files::exists(fs, final_path);
  if (!there) return fail("{}", there.error().message());
  if (wanted == 0) {
    if (*there) cut.leftovers.push_back(final_path);
    return cut;
  }
  std::uint64_t found = 0;
  if (*there) {
    auto rows = rows_of(fs, final_path);
    if (!rows) return std::unexpected(rows.error());
    found = *rows;
    cut.sources.push_back(final_path);
    cut.done = found == wanted;
  } else {
    std::size_t s = 0;
    // From the first part on: parts are written out of order (a later one may be whole while the
    // first is still being written), so the first part present is not the recording's first.
    for (std::uint64_t number = 0; found < wanted; ++number) {
      auto part = std::find_if(pieces.parts.begin(), pieces.parts.end(),
                               [&](const journal::PartFile& p) { return p.number == number; });
      if (part != pieces.parts.end()) {
        if (auto rows = columnar::count_rows(fs, part->path)) {
          found += *rows;
          cut.sources.push_back(part->path);
          continue;
        }
      }
      // The part being written when the engine stopped: what the checkpoints sealed of it.
      while (s < pieces.seals.size() && pieces.seals[s].part < number) ++s;
      for (std::uint64_t offset = 0; s < pieces.seals.size() && pieces.seals[s].part == number &&
                                     pieces.seals[s].offset == offset && found < wanted;
           ++s) {
        auto rows = rows_of(fs, pieces.seals[s].path);
        if (!rows) return std::unexpected(rows.error());
        found += *rows;
        offset += *rows;
        cut.sources.push_back(pieces.seals[s].path);
      }
      break;
    }
  }
  if (found < wanted) {
    return fail("{} holds {} of the {} rows its checkpoint counts", final_path.filename().string(), found, wanted);
  }
  return cut;
}

// Cuts one recording at its checkpoint: its first rows into its final file, then its parts and
// seal files go.
Status<> cut_recording(files::FileSystem& fs, const CutRecording& cut) {
  if (!cut.sources.empty() && !cut.done) {
    if (auto merged = journal::merge_part_files(fs, cut.final_path, cut.sources, "Recording", {}, cut.rows); !merged) {
      return fail("Failed to merge the part files of {}: {}", cut.final_path.string(), merged.error().message());
    }
  }
  for (const auto& failure : journal::remove_parts(fs, cut.leftovers)) {
    if (failure.error == std::errc::no_such_file_or_directory) continue;
    kLog.warn("Failed to remove {} after recovering {}: {}", failure.path.string(), cut.final_path.string(),
              failure.error.message());
  }
  return {};
}

// A run recovered at its checkpoint: every recording cut at the checkpoint's rows (a recording
// it does not name goes), results.json its results. None when what it counts is not on disk:
// the rows of parts and seal files that a crash of the machine took back.
Result<std::optional<std::uint64_t>> recover_at_checkpoint(files::FileSystem& fs, const fs::path& folder,
                                                         const records::RunCheckpoint& checkpoint,
                                                         const records::RunId& run) {
  std::vector<CutRecording> cuts;
  for (const fs::path& where : {folder, folder / "feed"}) {
    for (const fs::path& recording : journal::recordings_in(fs, where)) {
      const auto named = checkpoint.recordings.find(recording.lexically_relative(folder).generic_string());
      auto cut = plan_cut(fs, recording, named == checkpoint.recordings.end() ? 0 : named->second);
      if (!cut) {
        kLog.warn("Run {} cannot be recovered at its checkpoint after {} steps: {}; its readable parts are kept whole",
                  run.to_string(), checkpoint.steps, cut.error().message());
        return std::optional<std::uint64_t>();
      }
      cuts.push_back(std::move(*cut));
    }
  }
  for (const auto& [name, rows] : checkpoint.recordings) {
    const bool found = std::any_of(cuts.begin(), cuts.end(), [&](const CutRecording& c) {
      return c.final_path.lexically_relative(folder).generic_string() == name;
    });
    if (!found && rows != 0) {
      kLog.warn("Run {} cannot be recovered at its checkpoint after {} steps: {} is gone; its readable parts are kept "
                "whole",
                run.to_string(), checkpoint.steps, name);
      return std::optional<std::uint64_t>();
    }
  }
  for (const CutRecording& cut : cuts) {
    if (auto done = cut_recording(fs, cut); !done) return std::unexpected(done.error());
  }
  for (const fs::path& where : {folder, folder / "feed"}) {
    if (auto synced = fs.sync_directory(where); !synced && !is_missing(synced.error())) {
      kLog.warn("Failed to sync {}: {}", where.string(), synced.error().message());
    }
  }
  records::RunResults results;
  results.id = checkpoint.id;
  results.runner = checkpoint.runner;
  results.algorithms = checkpoint.results;
  if (auto saved = records::save_run_results(fs, results, folder); !saved) return fail("{}", saved.error().message());
  return std::optional<std::uint64_t>(checkpoint.steps);
}

// What the run kept for a pause that never came to be recorded as one: its state and the
// instances' saved states.
void remove_saved_states(files::FileSystem& fs, const fs::path& storage, const records::Runner& runner,
                         const records::RunId& run, const std::optional<records::ExecutionInfo>& earlier) {
  std::vector<fs::path> saved{records::run_state_path(records::run_directory(storage, runner.id, run))};
  for (const records::Runner* setup : {&runner, earlier ? &earlier->runner : nullptr}) {
    if (setup == nullptr) continue;
    for (const auto& [instance, description] : setup->algorithms) {
      saved.push_back(records::algorithm_state_path(storage, runner.id, instance, run));
    }
  }
  for (const fs::path& path : saved) {
    if (auto removed = fs.remove(path); !removed && !is_missing(removed.error())) {
      kLog.warn("Failed to remove {} after recovering its run: {}", path.string(), removed.error().message());
    }
  }
}

Result<RecoveredRun> recover_run(files::FileSystem& fs, const fs::path& storage, const records::Runner& runner,
                                 const records::RunId& run, std::optional<records::ExecutionInfo> earlier) {
  const fs::path folder = records::run_directory(storage, runner.id, run);
  WriteTimes times;
  note_write_times(fs, folder, times);
  note_write_times(fs, folder / "feed", times);
  // A run killed before it wrote anything left its folder alone: the folder's time is its start.
  if (!times.any()) {
    if (auto entry = fs.stat(folder); entry) times.add(entry->modified_ns);
  }
  auto checkpoint = records::load_run_checkpoint(fs, folder);
  if (!checkpoint) {
    kLog.warn("Run {} cannot be recovered at its checkpoint: {}; its readable parts are kept whole", run.to_string(),
              checkpoint.error().message());
  }
  std::optional<std::uint64_t> cut;
  if (checkpoint && *checkpoint) {
    auto recovered = recover_at_checkpoint(fs, folder, **checkpoint, run);
    if (!recovered) return std::unexpected(recovered.error());
    cut = *recovered;
  }

  std::uint64_t steps = 0;
  if (cut) {
    steps = *cut;
  } else {
    // No checkpoint (a run of an earlier build), or one whose rows a crash of the machine took
    // back: every readable part is kept.
    std::vector<Recording> recordings = recordings_with_parts(fs, folder);
    for (auto& recording : recordings_with_parts(fs, folder / "feed")) recordings.push_back(std::move(recording));
    for (const Recording& recording : recordings) {
      if (auto merged = merge_recording(fs, recording); !merged) {
        return fail("Failed to merge the part files of {}: {}", recording.final_path.string(), merged.error().message());
      }
    }
    records::RunResults rebuilt;
    rebuilt.id = run;
    rebuilt.runner = runner.id;
    const bool margin_account = runner.config.settings().margin.has_value();
    for (const auto& [instance, description] : runner.algorithms) {
      std::uint64_t covered = 0;
      auto figures =
          instance_results(fs, journal::algorithm_file_path(storage, runner.id, run, instance), margin_account, covered);
      steps = std::max(steps, covered);
      rebuilt.algorithms.insert_or_assign(instance, std::move(figures));
    }
    // A results.json the run's end wrote keeps what the recordings cannot tell again (its round
    // trips), but only beside the recordings it was written with: the end renames it beside the
    // final files and syncs their folder once for all, so a crash of the machine may keep it and
    // take a final file back. It stays where it tells what the recordings tell.
    const std::optional<records::RunResults> written = records::load_run_results(fs, folder);
    if (!written || !tells_the_same(*written, rebuilt)) {
      if (written) kLog.warn("Run {}'s results.json does not match its recordings; it is rebuilt from them", run.to_string());
      if (auto saved = records::save_run_results(fs, rebuilt, folder); !saved) {
        return fail("{}", saved.error().message());
      }
    }
    for (const fs::path& where : {folder, folder / "feed"}) {
      for (const fs::path& recording : journal::recordings_in(fs, where)) {
        std::vector<fs::path> seals;
        for (auto& seal : journal::list_recording_pieces(fs, recording).seals) seals.push_back(std::move(seal.path));
        (void)journal::remove_parts(fs, seals);
      }
    }
  }
  // Nothing of the run is left for anyone to take up: a pause the engine did not live to record
  // is no pause (its runner starts ready), and the checkpoint has served.
  remove_saved_states(fs, storage, runner, run, earlier);
  if (auto removed = fs.remove(records::run_checkpoint_path(folder)); !removed && !is_missing(removed.error())) {
    return fail("{}", removed.error().message());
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
  if (checkpoint && *checkpoint && cut) {
    info.steps_total = (*checkpoint)->steps_total;
    info.seed = (*checkpoint)->seed;
  }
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

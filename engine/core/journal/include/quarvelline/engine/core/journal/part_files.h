#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/journal/recording_error.h"

namespace qv::engine::core::journal {

// Every recording of a run is written as numbered part files <stem>.part-<n>.parquet beside
// its final file <stem>.parquet (n zero-padded to at least five digits) and merged into the
// final file when the run ends. These are the operations all recorders share.

// Rows per part file: a recorder's buffer holds this many rows before it becomes a part.
inline constexpr std::size_t kPartRows = 10'000;
// The fewest rows a part is made to hold: below it a part's files, pages and footer cost more
// than its rows.
inline constexpr std::size_t kFewestPartRows = 2'000;
// Rows per part for the recordings of a run of `steps` steps (none: a run without a fixed
// end). A recording's last part is encoded after the run's last step, and the run's end waits
// for it: a short run writes parts of a sixteenth of its steps (kFewestPartRows at the
// fewest), so that most of its rows are encoded along the run and its last part is small; a
// run of kPartRows * 16 steps or more, or of no fixed end, writes parts of kPartRows.
inline constexpr std::size_t kPartsPerShortRun = 16;
constexpr std::size_t part_rows_for_steps(std::optional<std::uint64_t> steps) {
  if (!steps || *steps >= std::uint64_t{kPartRows} * kPartsPerShortRun) return kPartRows;
  const auto rows = static_cast<std::size_t>(*steps / kPartsPerShortRun);
  return rows <= kFewestPartRows ? kFewestPartRows : rows;
}
// The same for a journal, whose rows come at a fraction of the steps (an order's events, a
// decision now and then): in a short run, parts of a quarter of a step recording's rows
// (kFewestJournalPartRows at the fewest), so that its parts too are written along the run.
inline constexpr std::size_t kFewestJournalPartRows = 500;
constexpr std::size_t journal_part_rows_for_steps(std::optional<std::uint64_t> steps) {
  if (!steps || *steps >= std::uint64_t{kPartRows} * kPartsPerShortRun) return kPartRows;
  const auto rows = static_cast<std::size_t>(*steps / (kPartsPerShortRun * 4));
  return rows <= kFewestJournalPartRows ? kFewestJournalPartRows : rows;
}
// Rows per row group of a recording's final file merged from its parts. The writer holds a row
// group's encoded pages in memory until the group is complete, for every recording of every run
// at once, so the groups are kept small enough for that to stay a few megabytes. A final file
// written along the run has a row group for each part instead.
inline constexpr std::size_t kFinalRowGroupRows = 65'536;

struct PartFile {
  std::uint64_t number = 0;
  std::filesystem::path path;

  friend bool operator==(const PartFile&, const PartFile&) = default;
};

// The final path with its extension replaced by "part-{:05}.parquet":
// .../X.orders.parquet, 3 → .../X.orders.part-00003.parquet.
std::filesystem::path part_file_path(const std::filesystem::path& final_path, std::uint64_t number);

// Accepts `entry` when its file name starts with `prefix`, ends with ".parquet" and holds
// between the two an unsigned 64-bit decimal number (digits only, one leading "+" allowed).
std::optional<PartFile> parse_part_file_name(std::string_view prefix, const std::filesystem::path& entry);

// The parts of a recording in ascending number order, listed through `fs`. Never fails: a
// missing or unreadable folder or a name that does not parse yields fewer or no parts.
std::vector<PartFile> list_part_files(files::FileSystem& fs, const std::filesystem::path& final_path);

// What a recorder held of part `part` from its row `offset` on when its run passed a
// checkpoint: those rows, written beside the parts so that a run the engine does not live to
// end can be brought back to that step. Named <stem>.part-<n>.seal-<offset>.parquet (both
// zero-padded to at least five digits), a name no part parser takes for a part.
struct SealFile {
  std::uint64_t part = 0;
  std::uint64_t offset = 0;
  std::filesystem::path path;

  friend bool operator==(const SealFile&, const SealFile&) = default;
};
std::filesystem::path seal_file_path(const std::filesystem::path& final_path, std::uint64_t part, std::uint64_t offset);
// Accepts `entry` when its file name is `prefix` (the recording's stem and ".part-"), a part
// number, ".seal-", an offset and ".parquet", both numbers plain decimal digits.
std::optional<SealFile> parse_seal_file_name(std::string_view prefix, const std::filesystem::path& entry);

// A recording's parts and seal files from one listing of its folder, each in ascending order
// (seal files by part, then offset). Never fails, as list_part_files.
struct RecordingPieces {
  std::vector<PartFile> parts;
  std::vector<SealFile> seals;
};
RecordingPieces list_recording_pieces(files::FileSystem& fs, const std::filesystem::path& final_path);

// The final paths of the recordings whose final file, parts or seal files are in `folder`, in
// the order of their stems (a temporary name is no recording's). Never fails: a folder that cannot be
// listed holds none.
std::vector<std::filesystem::path> recordings_in(files::FileSystem& fs, const std::filesystem::path& folder);

// The number a new recorder gives its first part: one above the last listed part, or 0.
std::uint64_t next_part_number(std::span<const PartFile> parts);

// What a reader reads: the final file alone (merged) when it exists, else the parts in order.
struct RecordingFiles {
  std::vector<std::filesystem::path> paths;
  bool merged = false;
};
RecordingFiles recording_files(files::FileSystem& fs, const std::filesystem::path& final_path);

using Status = Result<void, RecordingError>;

// Called once per source after its rows were copied, with the number of sources done (a
// hook for tests that stop a merge halfway).
using MergeProgress = std::function<void(std::size_t sources_done)>;

// Merges `sources` in order into `final_path` with the first source's columns. The final file
// is written under a temporary name and renamed into place only when complete, so a merge that
// fails or is interrupted leaves no final file (or the one there before) and every source.
// A source whose columns differ fails with "{kind_word} chunk {} does not match the layout of
// {}" (that source, the first). Removes nothing. An empty list touches nothing.
// Reads and writes through `fs`. At most `max_rows` rows, the first ones, are merged (a
// recording cut at a step of its run).
Status merge_part_files(files::FileSystem& fs, const std::filesystem::path& final_path,
                        std::span<const std::filesystem::path> sources, std::string_view kind_word,
                        const MergeProgress& progress = {},
                        std::uint64_t max_rows = std::numeric_limits<std::uint64_t>::max());

// A part that could not be removed after a merge.
struct RemovalFailure {
  std::filesystem::path path;
  std::error_code error;
};

// Removes the parts in order through `fs`, going on after a failure; answers the failures.
std::vector<RemovalFailure> remove_parts(files::FileSystem& fs, std::span<const std::filesystem::path> parts);

}  // namespace qv::engine::core::journal

/*
 * Names, finds, merges and removes the files a recording is made of: numbered parts, seals and the
 * final file. The path builders and the name parsers are inverses and must change together,
 * because list_recording_pieces and recordings_in recognise files by name alone. Listing sorts the
 * parts by number, and next_part_number and recording_files build on that order. Merging and
 * removing are separate steps, so the caller decides when the parts may go.
 */
#include "quarvelline/engine/core/journal/part_files.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "quarvelline/columnar/merge.h"

namespace qv::engine::core::journal {

// For run.parquet and number 7 this gives run.part-00007.parquet. Five digits are the minimum
// width, not a limit: number 100000 gives part-100000.
std::filesystem::path part_file_path(const std::filesystem::path& final_path, std::uint64_t number) {
  std::filesystem::path path = final_path;
  path.replace_extension(fmt::format("part-{:05}.parquet", number));
  return path;
}

// The prefix includes the mark, as in run.part-, so that only the digits are left between it and
// the suffix.
std::optional<PartFile> parse_part_file_name(std::string_view prefix, const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  constexpr std::string_view suffix = ".parquet";
  // Without this check a name whose prefix and suffix overlap would make the length below wrap
  // around.
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  std::string_view view(name);
  if (!view.starts_with(prefix) || !view.ends_with(suffix)) return std::nullopt;
  std::string_view digits = view.substr(prefix.size(), view.size() - prefix.size() - suffix.size());
  // std::from_chars accepts no plus sign, so a single leading one is removed here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number above 18446744073709551615 passes the digit check but fails here as out of range.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return PartFile{number, entry};
}

namespace {

// Plain decimal digits of at most 64 bits.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  // Stricter than the part parser: a leading plus sign is refused.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

// For run.parquet, part 2 and offset 150 this gives run.part-00002.seal-00150.parquet.
std::filesystem::path seal_file_path(const std::filesystem::path& final_path, std::uint64_t part, std::uint64_t offset) {
  std::filesystem::path path = final_path;
  path.replace_extension(fmt::format("part-{:05}.seal-{:05}.parquet", part, offset));
  return path;
}

std::optional<SealFile> parse_seal_file_name(std::string_view prefix, const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  constexpr std::string_view kSeal = ".seal-";
  constexpr std::string_view kSuffix = ".parquet";
  std::string_view view(name);
  if (!view.starts_with(prefix) || !view.ends_with(kSuffix)) return std::nullopt;
  view.remove_prefix(prefix.size());
  view.remove_suffix(kSuffix.size());
  // With the prefix and suffix gone, 00002.seal-00150 splits into 2 and 150. A second mark would
  // end up in the offset text and be refused there as not decimal.
  const std::size_t mark = view.find(kSeal);
  if (mark == std::string_view::npos) return std::nullopt;
  const auto part = decimal(view.substr(0, mark));
  const auto offset = decimal(view.substr(mark + kSeal.size()));
  if (!part || !offset) return std::nullopt;
  return SealFile{*part, *offset, entry};
}

// A folder that cannot be listed gives the same empty result as one without pieces.
RecordingPieces list_recording_pieces(files::FileSystem& fs, const std::filesystem::path& final_path) {
  RecordingPieces pieces;
  const std::filesystem::path stem = final_path.stem();
  const std::filesystem::path folder = final_path.parent_path();
  if (stem.empty() || folder.empty()) return pieces;
  const std::string prefix = stem.string() + ".part-";
  auto names = fs.list(folder);
  if (!names) return pieces;
  for (const std::string& name : *names) {
    // A seal name cannot be taken for a part, since the text .seal- fails the part parser's digit
    // check.
    if (auto part = parse_part_file_name(prefix, folder / name)) {
      pieces.parts.push_back(std::move(*part));
    } else if (auto seal = parse_seal_file_name(prefix, folder / name)) {
      pieces.seals.push_back(std::move(*seal));
    }
  }
  // Sorted by number because names stop sorting correctly past five digits: part-100000 comes
  // before part-99999 as text.
  std::stable_sort(pieces.parts.begin(), pieces.parts.end(),
                   [](const PartFile& a, const PartFile& b) { return a.number < b.number; });
  std::stable_sort(pieces.seals.begin(), pieces.seals.end(), [](const SealFile& a, const SealFile& b) {
    return a.part != b.part ? a.part < b.part : a.offset < b.offset;
  });
  return pieces;
}

std::vector<std::filesystem::path> recordings_in(files::FileSystem& fs, const std::filesystem::path& folder) {
  constexpr std::string_view kSuffix = ".parquet";
  constexpr std::string_view kPart = ".part-";
  std::set<std::string> stems;
  auto names = fs.list(folder);
  if (!names) return {};
  for (const std::string& name : *names) {
    if (name.starts_with('.') || !name.ends_with(kSuffix) || name.size() == kSuffix.size()) continue;
    // The last mark is used so that a stem may contain one itself: a.part-b.part-00001.parquet
    // belongs to a.part-b.
    const std::size_t at = name.rfind(kPart);
    if (at != std::string::npos && at != 0) {
      const std::string prefix = name.substr(0, at + kPart.size());
      if (parse_part_file_name(prefix, folder / name) || parse_seal_file_name(prefix, folder / name)) {
        stems.insert(name.substr(0, at));
        continue;
      }
    }
    // A name with the mark but no valid number after it, such as run.part-x.parquet, counts as a
    // recording of its own.
    stems.insert(name.substr(0, name.size() - kSuffix.size()));
  }
  std::vector<std::filesystem::path> out;
  out.reserve(stems.size());
  for (const std::string& stem : stems) out.push_back(folder / (stem + std::string(kSuffix)));
  return out;
}

std::vector<PartFile> list_part_files(files::FileSystem& fs, const std::filesystem::path& final_path) {
  return list_recording_pieces(fs, final_path).parts;
}

// Needs the parts in ascending order. It goes by the highest number and not by the count, so parts
// 0 and 4 give 5 and no existing name is used again.
std::uint64_t next_part_number(std::span<const PartFile> parts) {
  if (parts.empty()) return 0;
  return parts.back().number + 1;
}

// Once the final file exists it is the only path returned, even if parts lie beside it. A failed
// existence check falls through to the parts.
RecordingFiles recording_files(files::FileSystem& fs, const std::filesystem::path& final_path) {
  RecordingFiles files;
  if (auto there = files::exists(fs, final_path); there && *there) {
    files.paths.push_back(final_path);
    files.merged = true;
    return files;
  }
  for (auto& part : list_part_files(fs, final_path)) files.paths.push_back(std::move(part.path));
  return files;
}

// No sources is a success that writes nothing. The final path may itself be the first source, when
// new parts are added to a recording that was merged before.
Status merge_part_files(files::FileSystem& fs, const std::filesystem::path& final_path,
                        std::span<const std::filesystem::path> sources, std::string_view kind_word,
                        const MergeProgress& progress, std::uint64_t max_rows) {
  if (sources.empty()) return {};
  columnar::WriterOptions options;
  options.file_system = &fs;
  options.max_row_group_rows = kFinalRowGroupRows;
  auto merged = columnar::merge_files(final_path, sources, kind_word, options, progress, max_rows);
  if (!merged) return std::unexpected(recording_error(merged.error()));
  return {};
}

// A failed removal does not stop the others; an empty result means that every removal succeeded.
std::vector<RemovalFailure> remove_parts(files::FileSystem& fs, std::span<const std::filesystem::path> parts) {
  std::vector<RemovalFailure> failures;
  for (const auto& part : parts) {
    if (auto removed = fs.remove(part); !removed) failures.push_back({part, removed.error().code()});
  }
  return failures;
}

}  // namespace qv::engine::core::journal

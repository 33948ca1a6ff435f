#include "quarvelline/engine/core/journal/part_files.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quarvelline/columnar/merge.h"

namespace qv::engine::core::journal {

std::filesystem::path part_file_path(const std::filesystem::path& final_path, std::uint64_t number) {
  std::filesystem::path path = final_path;
  path.replace_extension(fmt::format("part-{:05}.parquet", number));
  return path;
}

std::optional<PartFile> parse_part_file_name(std::string_view prefix, const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  constexpr std::string_view suffix = ".parquet";
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  std::string_view view(name);
  if (!view.starts_with(prefix) || !view.ends_with(suffix)) return std::nullopt;
  std::string_view digits = view.substr(prefix.size(), view.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return PartFile{number, entry};
}

std::vector<PartFile> list_part_files(files::FileSystem& fs, const std::filesystem::path& final_path) {
  std::vector<PartFile> parts;
  const std::filesystem::path stem = final_path.stem();
  const std::filesystem::path folder = final_path.parent_path();
  if (stem.empty() || folder.empty()) return parts;
  const std::string prefix = stem.string() + ".part-";
  auto names = fs.list(folder);
  if (!names) return parts;
  for (const std::string& name : *names) {
    if (auto part = parse_part_file_name(prefix, folder / name)) parts.push_back(std::move(*part));
  }
  std::stable_sort(parts.begin(), parts.end(), [](const PartFile& a, const PartFile& b) { return a.number < b.number; });
  return parts;
}

std::uint64_t next_part_number(std::span<const PartFile> parts) {
  if (parts.empty()) return 0;
  return parts.back().number + 1;
}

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

Status merge_part_files(files::FileSystem& fs, const std::filesystem::path& final_path,
                        std::span<const std::filesystem::path> sources, std::string_view kind_word,
                        const MergeProgress& progress) {
  if (sources.empty()) return {};
  columnar::WriterOptions options;
  options.file_system = &fs;
  options.max_row_group_rows = kFinalRowGroupRows;
  auto merged = columnar::merge_files(final_path, sources, kind_word, options, progress);
  if (!merged) return std::unexpected(recording_error(merged.error()));
  return {};
}

std::vector<RemovalFailure> remove_parts(files::FileSystem& fs, std::span<const std::filesystem::path> parts) {
  std::vector<RemovalFailure> failures;
  for (const auto& part : parts) {
    if (auto removed = fs.remove(part); !removed) failures.push_back({part, removed.error().code()});
  }
  return failures;
}

}  // namespace qv::engine::core::journal

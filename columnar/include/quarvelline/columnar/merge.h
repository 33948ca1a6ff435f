#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "quarvelline/columnar/error.h"
#include "quarvelline/columnar/writer.h"

namespace qv::columnar {

// Merges `sources`, in order, into one file at `target` with the first source's columns,
// one source row group at a time, so memory stays bounded by the largest row group. Every
// source must have the first one's columns (same names, types and nullability, in the same
// order); otherwise the merge fails with ErrorKind::layout and the text
// "{kind_word} chunk {source} does not match the layout of {first}". The target appears
// atomically; on failure it is left as it was. Sources are never removed. An empty list
// succeeds without touching the target. Answers the number of rows written. `progress`, when
// set, is called after each source with the number of sources copied so far. At most
// `max_rows` rows are written: the first rows of the sources in order, the sources after the
// last one needed are not opened (a recording cut at a step of its run).
Result<std::uint64_t> merge_files(const std::filesystem::path& target, std::span<const std::filesystem::path> sources,
                                  std::string_view kind_word, const WriterOptions& options,
                                  const std::function<void(std::size_t)>& progress = {},
                                  std::uint64_t max_rows = std::numeric_limits<std::uint64_t>::max());

}  // namespace qv::columnar

#pragma once

#include <cstddef>
#include <filesystem>
#include <map>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::records {

// The stored runners: one runner.json per runner folder under <storage>/runners, read and
// written through the file-system seam. Every operation blocks on the file system; callers on
// the runtime run them on its blocking pool.

// Writes the record to `path` in the pretty layout, atomically: a reader sees the old file or
// the whole new one. Creates no folder and takes no lock. Fails with an IOError
// "Failed to write runner {} to disk: {}".
Status<RunnerError> save_runner(const Runner& runner, const std::filesystem::path& path);
// The same through the file-system seam `fs`. `contents`: the runner's folder is not synced
// after the rename, for a record whose earlier version serves as well after a crash.
Status<RunnerError> save_runner(files::FileSystem& fs, const Runner& runner, const std::filesystem::path& path,
                                files::Durability durability = files::Durability::synced);

using RunnerMap = std::map<RunnerId, Runner>;

// Loads every stored runner at start-up (log target RUNNER). Creates the runners folder when
// missing. A runner comes back ready unless it is paused in a run whose state.json still
// exists. A runner.json that cannot be read or parsed is logged at error level with its path
// and skipped; the file is left as it is. Fails, with the I/O error's text, only when the
// runners folder cannot be created or listed (the application reports it as its Io error).
Result<RunnerMap> load_runners(files::FileSystem& fs, const std::filesystem::path& storage);

// Removes what atomic writes cut short by the end of an earlier engine left in a loaded
// runner's folder: files named as the writer's temporaries (".<name>.tmp-<pid>-<n>", see
// files::is_temporary_sibling_name) in the runner's folder, its run folders and their
// subfolders (feed/). Nothing else is touched. Meant for start-up, before any run of the
// runner starts: a live writer's temporary would be taken from under it. Each removal is
// logged ("Removed {}, left by a write that never finished"); a folder that cannot be
// listed or a file that cannot be removed is logged at warn level and passed over. Gives
// the number of files removed.
std::size_t remove_stale_temporaries(files::FileSystem& fs, const std::filesystem::path& storage,
                                     const RunnerId& runner);

}  // namespace qv::engine::core::runner::records

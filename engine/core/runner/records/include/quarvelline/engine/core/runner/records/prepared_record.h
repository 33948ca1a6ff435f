#pragma once

#include <memory>
#include <string>

#include "quarvelline/base/error.h"
#include "quarvelline/base/files.h"

namespace qv::engine::core::runner::records {

// One record file of a run written and synced under a temporary name in its run directory,
// not yet under its own: the records of a run's end are written side by side and then moved
// into place one after another (results.json before info.json, which says the run ended).
// Dropped uncommitted, its temporary file goes.
class PreparedRecord {
 public:
  PreparedRecord(std::unique_ptr<files::TempFileGuard> file, std::string file_name)
      : file_(std::move(file)), file_name_(std::move(file_name)) {}

  // Renames it onto its name and syncs the run directory, so that it survives a crash before
  // any record committed after it. Fails with "Failed to create {name}: {}". Once only.
  // `contents`: the rename alone (its contents are synced already), for a record whose caller
  // syncs the run directory once for it and the files renamed beside it.
  Status<> commit(files::Durability durability = files::Durability::synced);

 private:
  std::unique_ptr<files::TempFileGuard> file_;
  std::string file_name_;
};

}  // namespace qv::engine::core::runner::records

// A file system that hands every call to another: a test's wrapper that changes some calls
// derives from it and overrides those alone.
#pragma once

#include "quarvelline/base/file_system.h"

namespace qv::testing {

// Each method passes its arguments on unchanged and returns the inner result, errors included. An
// override sees only calls made through the wrapper, not those the inner file system makes on
// itself.
class ForwardingFileSystem : public files::FileSystem {
 public:
  using Path = std::filesystem::path;
  template <class T>
  using FileResult = Result<T, files::FileError>;

  explicit ForwardingFileSystem(files::FileSystem& inner) : inner_(inner) {}
  FileResult<std::unique_ptr<files::WritableFile>> create(const Path& p) override { return inner_.create(p); }
  // Forwarded separately from create, so a wrapper that changes how files are created must
  // override both to affect both.
  FileResult<std::unique_ptr<files::WritableFile>> create_private(const Path& p) override {
    return inner_.create_private(p);
  }
  Status<files::FileError> rename(const Path& a, const Path& b) override { return inner_.rename(a, b); }
  Status<files::FileError> remove(const Path& p) override { return inner_.remove(p); }
  Status<files::FileError> remove_all(const Path& p) override { return inner_.remove_all(p); }
  FileResult<std::unique_ptr<files::ReadableFile>> open(const Path& p) override { return inner_.open(p); }
  Status<files::FileError> sync_directory(const Path& p) override { return inner_.sync_directory(p); }
  Status<files::FileError> sync_file(const Path& p) override { return inner_.sync_file(p); }
  Status<files::FileError> create_directories(const Path& p) override { return inner_.create_directories(p); }
  Status<files::FileError> restrict_to_owner(const Path& p) override { return inner_.restrict_to_owner(p); }
  FileResult<std::vector<std::string>> list(const Path& p) override { return inner_.list(p); }
  FileResult<files::FileInfo> stat(const Path& p) override { return inner_.stat(p); }

 private:
  // Not owned: the inner file system must outlive this wrapper. Derived classes can't reach it and
  // forward by calling this class's methods.
  files::FileSystem& inner_;
};

}  // namespace qv::testing

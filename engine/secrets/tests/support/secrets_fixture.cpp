#include "support/secrets_fixture.h"

#include "quarvelline/base/files.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace qv::engine::secrets::fixture {

std::string read_file(const std::filesystem::path& path) {
  auto text = files::read_all(files::real_file_system(), path);
  return text ? std::move(*text) : std::string();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Result<std::unique_ptr<files::ReadableFile>, files::FileError> ThrowingFileSystem::open(const std::filesystem::path&) {
  throw std::runtime_error(what_);
}

}  // namespace qv::engine::secrets::fixture

// What an encoded file holds, for the writer that makes it and the file that copies it.
#pragma once

#include <arrow/buffer.h>
#include <parquet/metadata.h>

#include <cstdint>
#include <memory>

#include "quarvelline/columnar/writer.h"

namespace qv::columnar {

struct EncodedFile::Impl {
  Schema schema;
  std::uint64_t rows = 0;
  std::shared_ptr<arrow::Buffer> bytes;
  std::shared_ptr<parquet::FileMetaData> metadata;
};

}  // namespace qv::columnar

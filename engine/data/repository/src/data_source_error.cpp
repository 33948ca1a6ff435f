/*
 * Gives the kinds that wrap an underlying error that error, rebuilt from the detail, and gives
 * nothing for concurrency and unavailable data.
 */
#include "quarvelline/engine/data/repository/data_source_error.h"

namespace qv::engine::data::repository {

std::optional<Error> DataSourceError::source() const {
  switch (kind()) {
    case Kind::io:
    case Kind::binary_dataset:
    case Kind::task_join: return Error(detail());
    case Kind::concurrency:
    case Kind::data_not_available: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::engine::data::repository

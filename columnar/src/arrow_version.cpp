/*
 * Returns the version string that the linked Arrow library reports.
 */
#include <arrow/config.h>

#include <string>

namespace qv::columnar {

std::string arrow_version() { return arrow::GetBuildInfo().version_string; }

}  // namespace qv::columnar

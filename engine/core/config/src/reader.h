// Reading the merged configuration document into the Config record.
#pragma once

#include <expected>
#include <string_view>

#include "document.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/config/config.h"

namespace qv::engine::core::config {

// `file_layer` names the file in messages ("<path> YAML file"); `environment` gives the default
// folders. The result has no installed port.
Result<Config, DocumentError> from_document(const Value& root, std::string_view file_layer,
                                                   const Environment& environment);

}  // namespace qv::engine::core::config

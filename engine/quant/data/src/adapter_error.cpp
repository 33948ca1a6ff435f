/*
 * Builds the text of an adapter error, where a kind other than initialization is worded as a read
 * error.
 */
#include "quarvelline/engine/quant/data/adapter_error.h"

#include <fmt/format.h>

namespace qv::engine::quant::data {

std::string AdapterError::message() const {
  return kind_ == Kind::initialization ? fmt::format("Adapter Initialization Error: {}", text_)
                                       : fmt::format("Adapter Read Error: {}", text_);
}

}  // namespace qv::engine::quant::data

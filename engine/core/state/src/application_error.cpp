/*
 * Turns the error's kind into text, either with its detail for display or as a bare name.
 */
#include "quarvelline/engine/core/state/application_error.h"

namespace qv::engine::core::state {

std::string ApplicationError::message() const {
  switch (kind_) {
    case Kind::Config:
      return "Configuration error: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::InvalidOperation:
      return "Invalid operation: " + detail_;
    case Kind::Runner:
      return "Runner error: " + detail_;
    case Kind::Repository:
      return "Repository error: " + detail_;
    case Kind::Server:
      return "Server error: " + detail_;
  }
  // Reached only when kind_ matches no case above, and then the detail goes out without a prefix.
  return detail_;
}

// The views point to string literals, so they stay valid after the error object is gone.
std::string_view ApplicationError::debug_name() const {
  switch (kind_) {
    case Kind::Config:
      return "Config";
    case Kind::Io:
      return "Io";
    case Kind::InvalidOperation:
      return "InvalidOperation";
    case Kind::Runner:
      return "Runner";
    case Kind::Repository:
      return "Repository";
    case Kind::Server:
      return "Server";
  }
  return "Unknown";
}

}  // namespace qv::engine::core::state

/*
 * Turns each kind of wait failure into a fixed text, adding the number of missed events when a
 * receiver lagged.
 */
#include "quarvelline/base/async/wait_error.h"

#include <fmt/format.h>

namespace qv::async {

std::string WaitError::message() const {
  switch (kind_) {
    case Kind::closed:
      return "channel closed";
    case Kind::cancelled:
      return "wait cancelled";
    case Kind::timed_out:
      return "wait timed out";
    case Kind::lagged:
      return fmt::format("receiver lagged behind by {} events", missed_);
    case Kind::empty:
      return "channel empty";
    case Kind::full:
      return "channel full";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return "unknown wait failure";
}

}  // namespace qv::async

#pragma once

#include <iterator>
#include <utility>
#include <vector>

namespace qv::engine::core::broker {

// Hands the records waiting in `from` over to the end of `out` and leaves `from` empty. An
// empty `out` trades its storage for them, so a caller that drains every step into the same
// lists, emptied after each use, keeps the lists' room going round without allocating.
template <class T>
void drain_into(std::vector<T>& from, std::vector<T>& out) {
  if (from.empty()) return;
  if (out.empty()) {
    out.swap(from);
  } else {
    out.insert(out.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  }
}

}  // namespace qv::engine::core::broker

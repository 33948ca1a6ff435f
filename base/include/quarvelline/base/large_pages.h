#pragma once

#include <cstddef>
#include <vector>

namespace qv {

// Asks the system to back the whole large pages inside [data, data + bytes) with large pages
// where it has them, before the room is first written: tens of megabytes filled afresh then
// take a few dozen page faults instead of one per 4 KiB. Room under a few large pages is left
// alone; the advice is only advice, so its outcome is not looked at (the contents are the
// same either way).
void advise_large_pages(void* data, std::size_t bytes);

// `values.reserve(count)`, with the room advised as above.
template <class T, class A>
void reserve_large(std::vector<T, A>& values, std::size_t count) {
  values.reserve(count);
  advise_large_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace qv

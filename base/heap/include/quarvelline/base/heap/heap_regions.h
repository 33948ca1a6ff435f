#pragma once

#include <cstddef>

namespace qv::heap {

// The programs' heap (tcmalloc) takes the memory it grows by from a few large regions of
// address space reserved once, instead of moving the program break a megabyte or so at a time:
// every growth of the break write-locks the process's memory map, and the page faults of every
// other thread wait behind it. A region's pages are only backed as they are first touched.
// Installed when the program starts; a program without tcmalloc has none of this.

// The bytes of address space reserved for the heap so far.
std::size_t reserved_bytes();
// Whether `p` lies in a reserved region.
bool in_reserved_regions(const void* p);

}  // namespace qv::heap

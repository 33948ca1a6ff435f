// Placeholder translation unit until the library has sources of its own.
namespace qv::testing_detail { int library_anchor = 0; }

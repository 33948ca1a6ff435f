// Placeholder translation unit until the library has sources of its own.
namespace qv::market_data_detail { int library_anchor = 0; }

# Warnings and floating-point rules shared by every target of ours.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough
  -ffp-contract=off -fno-fast-math)
# Read from a precompiled header, the standard library's inline code loses the quiet of a system
# header, and g++ 12 reports its false middle-end guesses about it (null dereferences,
# out-of-bounds copies and overflows inside basic_string, shared_ptr and streambuf, inlined into
# a test) that it keeps to itself when the same headers are read as text; no pragma around the
# precompiled headers reaches them. The test code that reads it (the test programs, see
# qv_test_pch, and the libraries of test code, see qv_library_pch) goes without these three; every
# other library and program keeps them.
target_compile_options(qv_options INTERFACE
  "$<$<BOOL:$<TARGET_PROPERTY:QV_READS_TEST_PCH>>:-Wno-null-dereference;-Wno-array-bounds;-Wno-stringop-overflow>")
# Our Asio header (quarvelline/base/async/asio.h) silences two false warnings of g++ 12 about
# Asio's inlined code, a null dereference in its comparison of strands and a mismatched delete of
# its coroutine frames; read from a precompiled header it silences neither, as no pragma there
# does. The libraries that read it precompiled (see qv_library_pch) go without these two; the
# test programs go without them already.
target_compile_options(qv_options INTERFACE
  "$<$<BOOL:$<TARGET_PROPERTY:QV_READS_ASIO_PCH>>:-Wno-null-dereference;-Wno-mismatched-new-delete>")
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()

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
# precompiled headers reaches them. The test programs that read it (see qv_test_pch) go without
# these three; every library and program keeps them.
target_compile_options(qv_options INTERFACE
  "$<$<BOOL:$<TARGET_PROPERTY:QV_READS_TEST_PCH>>:-Wno-null-dereference;-Wno-array-bounds;-Wno-stringop-overflow>")
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()

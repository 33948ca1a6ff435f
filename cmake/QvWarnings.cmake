# Warnings and floating-point rules shared by every target of ours.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough
  -ffp-contract=off -fno-fast-math)
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()

# Dependency discovery. Everything comes from Debian packages except Arrow C++,
# which comes from the pyarrow wheel pinned in scripts/setup (see FindQvArrow.cmake), and
# msgpack-cxx, unpacked from its Debian package by scripts/setup (its package asks for a Boost
# that conflicts with ours).
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(QvArrow REQUIRED)
# msgpack-cxx, header-only: the system's package, else the copy scripts/setup unpacks from it.
find_package(msgpack 4.1 CONFIG REQUIRED PATHS /opt/msgpack-cxx/usr)
if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# Python of the checkout's virtual environment, for tests that check our files with pyarrow.
set(QV_PYTHON "${CMAKE_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "Python with pyarrow, used by tests")

# The programs' heap (the engine and the benchmarks; the test suites keep the C library's):
# tcmalloc, its minimal build without the profilers. A backtest allocates on a dozen threads at
# once, and the C library's per-thread arenas each keep what they have once held, so a run's
# resident size grew with its length while its live heap did not. The sanitizer presets turn it
# off: their own allocators take the heap's place.
option(QV_TCMALLOC "Link the engine program and the benchmarks with tcmalloc" ON)
add_library(qv_allocator INTERFACE)
if(QV_TCMALLOC)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  # Nothing calls it by name: it must be kept as a needed library, ahead of the C library.
  # qv_heap (base/heap) hands it the memory it grows by; its object is asked for by name, since
  # nothing calls into it either.
  target_link_libraries(qv_allocator INTERFACE "-Wl,--push-state,--no-as-needed" PkgConfig::TCMALLOC
                        "-Wl,--pop-state" qv_heap)
  target_link_options(qv_allocator INTERFACE "LINKER:--undefined=qv_heap_regions_installed")
endif()

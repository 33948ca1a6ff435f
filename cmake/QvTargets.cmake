# Helpers that give every library the same shape: include/, src/ (all .cpp files below it,
# .S files for embedded documents) and tests/ (each *_test.cpp is its own test program).
include(GNUInstallDirs)
include(GoogleTest)

# Test code is compiled with little or no optimisation: the code under test keeps the build's own
# level (it lives in the libraries), and the test sources, heavy with gtest and Asio templates,
# build in a fraction of the time. The libraries of test code (stand-in peers, fixtures) keep light
# optimisation, as they serve the suite's heavier traffic; the test programs themselves are not
# optimised in the release build (the sanitizer builds keep light optimisation there too). With
# optimisation g++ 12 warns falsely that coroutine frames are freed with a mismatched delete
# (Asio's frame allocator), so that warning is off for test code. A library of test code reads the
# precompiled header made with its options (see qv_library_pch), a test program the one made with
# the test programs' (see qv_test_pch).
#
# Test programs are linked by gold where the toolchain has it, which takes a fraction of the
# default linker's CPU for these programs (most of their code is in the static libraries they
# link); the product's programs keep the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" QV_HAS_GOLD)
function(qv_test_code target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release>:-O0>" "$<$<CONFIG:RelWithDebInfo>:-O1;-Wno-mismatched-new-delete>")
  else()
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release,RelWithDebInfo>:-O1;-Wno-mismatched-new-delete>")
  endif()
  set_target_properties(${target} PROPERTIES QV_TEST_CODE ON)
  if(_type STREQUAL "STATIC_LIBRARY")
    qv_library_pch(${target})
  elseif(_type STREQUAL "EXECUTABLE" AND QV_HAS_GOLD)
    target_link_options(${target} PRIVATE "$<$<CONFIG:Release>:-fuse-ld=gold>")
  endif()
endfunction()

# The headers every unit of a library that reads Asio reads before its own: our Asio header (the
# awaitables, executors and strands the async layer is built on), the Asio pieces most units add,
# fmt and much of the standard library. Parsing them was half the CPU of such a unit, and several
# seconds of each of its tests; they are read once, from a header precompiled per set of compile
# options, by every library and test program that links qv_async (see qv_reads_asio).
set(QV_ASIO_PCH_HEADERS
  [["quarvelline/base/async/asio.h"]]
  <boost/asio/as_tuple.hpp> <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_future.hpp>)
set(QV_COMMON_PCH_HEADERS
  <fmt/format.h>
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <variant> <vector>)

# qv_reads_asio(<out> <targets>...): whether any of the targets is qv_async or links it, directly
# or through the public dependencies of the libraries it links (the ones whose headers it reads).
function(qv_reads_asio out)
  set(_todo ${ARGN})
  set(_seen "")
  set(_found OFF)
  while(_todo)
    list(POP_FRONT _todo _t)
    if(_t STREQUAL "qv_async")
      set(_found ON)
      break()
    endif()
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_imported ${_t} IMPORTED)
    if(_imported)
      continue()
    endif()
    get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
    if(_libs)
      list(APPEND _todo ${_libs})
    endif()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Libraries that read Asio share one header precompiled with the libraries' options, and the
# libraries of test code (see qv_test_code) one precompiled with theirs; each is a static library
# itself, so that it is compiled as they are (position-independent code). It reads no library of
# ours but our Asio header, whose folder it names itself, so that qv_async can read it too. A
# library that read it with other options would be told (-Winvalid-pch, an error with QV_WERROR)
# rather than silently compile the headers again.
option(QV_LIBRARY_PCH "Libraries that read Asio share one precompiled header" ON)
function(qv_library_pch target)
  if(NOT QV_LIBRARY_PCH)
    return()
  endif()
  get_target_property(_libs ${target} LINK_LIBRARIES)
  if(NOT _libs)
    set(_libs "")
  endif()
  qv_reads_asio(_asio ${target} ${_libs})
  if(NOT _asio)
    return()
  endif()
  get_target_property(_test ${target} QV_TEST_CODE)
  set(_pch qv_library_pch)
  if(_test)
    set(_pch qv_test_library_pch)
  endif()
  if(NOT TARGET ${_pch})
    add_library(${_pch} STATIC EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
    target_include_directories(${_pch} PRIVATE "${PROJECT_SOURCE_DIR}/base/async/include")
    target_link_libraries(${_pch} PRIVATE qv_options Boost::headers fmt::fmt spdlog::spdlog)
    target_compile_definitions(${_pch} PRIVATE BOOST_ASIO_SEPARATE_COMPILATION _GLIBCXX_USE_CXX11_ABI=1)
    target_precompile_headers(${_pch} PRIVATE ${QV_ASIO_PCH_HEADERS} ${QV_COMMON_PCH_HEADERS})
    set_target_properties(${_pch} PROPERTIES QV_READS_ASIO_PCH ON)
    if(_test)
      qv_test_code(${_pch})
    endif()
  endif()
  # The C++11 library ABI said by name, as for the test programs (see qv_test_pch): a library that
  # links Arrow is given the definition.
  target_compile_definitions(${target} PRIVATE _GLIBCXX_USE_CXX11_ABI=1)
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${_pch} QV_READS_ASIO_PCH ON)
  add_dependencies(${target} ${_pch})
  if(_test)
    # Test code that reads the standard library precompiled, as the test programs do (see
    # QvWarnings.cmake).
    set_target_properties(${_pch} ${target} PROPERTIES QV_READS_TEST_PCH ON)
  endif()
endfunction()

# Every test program reads gtest, gmock, fmt and much of the standard library before its own
# headers, some 2.5 CPU-s of each compile; they read them once, from a header precompiled with
# the test programs' own options: qv_test_pch, or qv_test_asio_pch (the same and our Asio
# header) for the programs that read Asio. A program that read it with other options would be
# told (-Winvalid-pch, an error with QV_WERROR) rather than silently compile the headers again.
option(QV_TEST_PCH "Test programs share one precompiled header" ON)
function(qv_test_pch target)
  if(NOT QV_TEST_PCH)
    return()
  endif()
  get_target_property(_libs ${target} LINK_LIBRARIES)
  qv_reads_asio(_asio ${_libs})
  set(_pch qv_test_pch)
  if(_asio)
    set(_pch qv_test_asio_pch)
  endif()
  if(NOT TARGET ${_pch})
    # A program itself, so that it is compiled as the test programs are (position-independent
    # executable code).
    add_executable(${_pch} EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
    target_link_libraries(${_pch} PRIVATE qv_options GTest::gtest GTest::gmock fmt::fmt)
    target_compile_definitions(${_pch} PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_PYTHON="${QV_PYTHON}"
                                               _GLIBCXX_USE_CXX11_ABI=1)
    qv_test_code(${_pch})
    set(_headers <gtest/gtest.h> <gmock/gmock.h>)
    if(_asio)
      # Linked with qv_async, whose Asio definitions the header's inline code refers to.
      target_link_libraries(${_pch} PRIVATE qv_async)
      list(APPEND _headers ${QV_ASIO_PCH_HEADERS})
    endif()
    target_precompile_headers(${_pch} PRIVATE ${_headers} ${QV_COMMON_PCH_HEADERS})
    set_target_properties(${_pch} PROPERTIES QV_READS_TEST_PCH ON QV_READS_ASIO_PCH ${_asio})
  endif()
  # The C++11 library ABI, the compiler's default, said by name as the prebuilt Arrow libraries
  # ask of the programs that read their headers: a header precompiled without the definition
  # serves no program with it, and the other way round.
  target_compile_definitions(${target} PRIVATE _GLIBCXX_USE_CXX11_ABI=1)
  target_precompile_headers(${target} REUSE_FROM ${_pch})
  set_target_properties(${target} PROPERTIES QV_READS_TEST_PCH ON QV_READS_ASIO_PCH ${_asio})
endfunction()

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.S")
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "${_ex}")
  endforeach()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE qv_options ${ARG_PRIVATE})
  qv_library_pch(${name})
endfunction()

# qv_tests(<library> LIBS ... [LABEL_STEMS <regex> LABEL <label>] [COST <n>]): one program per
# tests/<x>_test.cpp, named <library>_<x>_test,
# registered with ctest case by case (<program>.<Suite>.<Case>). tests/support/*.cpp (if any) are compiled once into the static library
# <library>_test_support, which every test program of the library links (and other libraries'
# tests may link too). The cases of the programs whose name matches LABEL_STEMS carry LABEL.
# COST marks cases that take seconds each: a parallel ctest without timings of earlier runs (a
# fresh build) starts them first, so the short ones fill the end instead of one long case
# running alone.
function(qv_tests lib)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL_STEMS;LABEL;COST" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB _support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  set(_support_lib "")
  if(_support)
    set(_support_lib "${lib}_test_support")
    add_library(${_support_lib} STATIC ${_support})
    target_include_directories(${_support_lib} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                               PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${_support_lib} PUBLIC ${lib} ${ARG_LIBS} GTest::gtest GTest::gmock
                                          PRIVATE qv_options)
    target_compile_definitions(${_support_lib} PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_PYTHON="${QV_PYTHON}")
    qv_test_code(${_support_lib})
  endif()
  foreach(_t IN LISTS _tests)
    get_filename_component(_stem "${_t}" NAME_WE)
    set(_exe "${lib}_${_stem}")
    add_executable(${_exe} "${_t}")
    target_include_directories(${_exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${_exe} PRIVATE ${_support_lib} ${lib} ${ARG_LIBS} qv_options
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${_exe} PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_PYTHON="${QV_PYTHON}")
    qv_test_code(${_exe})
    qv_test_pch(${_exe})
    if(QV_ARROW_RPATH)
      set_target_properties(${_exe} PROPERTIES BUILD_RPATH "${QV_ARROW_RPATH}")
    endif()
    # Each case its own ctest entry (<program>.<Suite>.<Case>), listed when ctest runs.
    set(_properties TIMEOUT 300)
    if(ARG_LABEL_STEMS AND _stem MATCHES "${ARG_LABEL_STEMS}")
      list(APPEND _properties LABELS ${ARG_LABEL})
    endif()
    if(ARG_COST)
      list(APPEND _properties COST ${ARG_COST})
    endif()
    gtest_discover_tests(${_exe} TEST_PREFIX "${_exe}." WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                         DISCOVERY_MODE PRE_TEST PROPERTIES ${_properties})
  endforeach()
endfunction()

# qv_engine_area(<target> DEPENDS <targets> [PRIVATE <libs>] [TEST_LIBS <libs>]): one area of the
# engine, laid out as include/quarvelline/engine/<area>/ (public), src/ and tests/. An area sees
# only the headers of the targets it depends on, so an include of a higher area fails to build.
function(qv_engine_area name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE;TEST_LIBS" ${ARGN})
  qv_library(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE})
  qv_tests(${name} LIBS ${ARG_TEST_LIBS})
endfunction()

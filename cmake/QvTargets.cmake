# Helpers that give every library the same shape: include/, src/ (all .cpp files below it,
# .S files for embedded documents) and tests/ (each *_test.cpp is its own test program).
include(GNUInstallDirs)
include(GoogleTest)

# Test programs and stand-ins are compiled with light optimisation: the code under test keeps the
# build's own level (it lives in the libraries), and the test sources, heavy with gtest and Asio
# templates, build in about half the time. At that level g++ 12 warns falsely that coroutine frames
# are freed with a mismatched delete (Asio's frame allocator), so that warning is off there.
function(qv_test_code target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Release,RelWithDebInfo>:-O1;-Wno-mismatched-new-delete>")
endfunction()

# Every test program reads gtest, gmock, fmt and much of the standard library before its own
# headers, some 2.5 CPU-s of each compile; they read them once, from a header precompiled with
# the test programs' own options. A program that read it with other options would be told
# (-Winvalid-pch, an error with QV_WERROR) rather than silently compile the headers again.
option(QV_TEST_PCH "Test programs share one precompiled header" ON)
function(qv_test_pch target)
  if(NOT QV_TEST_PCH)
    return()
  endif()
  if(NOT TARGET qv_test_pch)
    # A program itself, so that it is compiled as the test programs are (position-independent
    # executable code).
    add_executable(qv_test_pch EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
    target_link_libraries(qv_test_pch PRIVATE qv_options GTest::gtest GTest::gmock fmt::fmt)
    target_compile_definitions(qv_test_pch PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_PYTHON="${QV_PYTHON}"
                                                 _GLIBCXX_USE_CXX11_ABI=1)
    qv_test_code(qv_test_pch)
    target_precompile_headers(qv_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
      <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
      <string> <string_view> <vector>)
    set_target_properties(qv_test_pch PROPERTIES QV_READS_TEST_PCH ON)
  endif()
  # The C++11 library ABI, the compiler's default, said by name as the prebuilt Arrow libraries
  # ask of the programs that read their headers: a header precompiled without the definition
  # serves no program with it, and the other way round.
  target_compile_definitions(${target} PRIVATE _GLIBCXX_USE_CXX11_ABI=1)
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  set_target_properties(${target} PROPERTIES QV_READS_TEST_PCH ON)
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
endfunction()

# qv_tests(<library> LIBS ... [LABEL_STEMS <regex> LABEL <label>]): one program per
# tests/<x>_test.cpp, named <library>_<x>_test,
# registered with ctest case by case (<program>.<Suite>.<Case>). tests/support/*.cpp (if any) are compiled once into the static library
# <library>_test_support, which every test program of the library links (and other libraries'
# tests may link too). The cases of the programs whose name matches LABEL_STEMS carry LABEL.
function(qv_tests lib)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL_STEMS;LABEL" "LIBS" ${ARGN})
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

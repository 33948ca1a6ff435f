# Finds Arrow C++ and Parquet. First a system installation (ArrowConfig.cmake), else the
# headers and shared libraries inside the pyarrow wheel of the checkout's virtual
# environment, which ships no CMake package files. Defines QvArrow::arrow and QvArrow::parquet.
set(QV_PYARROW_DIR "" CACHE PATH "Folder of the pyarrow package (holds include/ and libarrow.so.*)")

find_package(Arrow CONFIG QUIET)
find_package(Parquet CONFIG QUIET)
if(Arrow_FOUND AND Parquet_FOUND)
  add_library(QvArrow::arrow INTERFACE IMPORTED)
  target_link_libraries(QvArrow::arrow INTERFACE Arrow::arrow_shared)
  add_library(QvArrow::parquet INTERFACE IMPORTED)
  target_link_libraries(QvArrow::parquet INTERFACE Parquet::parquet_shared QvArrow::arrow)
  set(QvArrow_FOUND TRUE)
  return()
endif()

if(NOT QV_PYARROW_DIR)
  file(GLOB _qv_pyarrow_candidates "${CMAKE_SOURCE_DIR}/.venv/lib/python3*/site-packages/pyarrow")
  if(_qv_pyarrow_candidates)
    list(GET _qv_pyarrow_candidates 0 _qv_first)
    set(QV_PYARROW_DIR "${_qv_first}" CACHE PATH "" FORCE)
  endif()
endif()

file(GLOB _qv_libarrow "${QV_PYARROW_DIR}/libarrow.so.[0-9]*")
file(GLOB _qv_libparquet "${QV_PYARROW_DIR}/libparquet.so.[0-9]*")
list(FILTER _qv_libarrow EXCLUDE REGEX "\\.so\\.[0-9]+\\.")
list(FILTER _qv_libparquet EXCLUDE REGEX "\\.so\\.[0-9]+\\.")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QvArrow
  REQUIRED_VARS QV_PYARROW_DIR _qv_libarrow _qv_libparquet
  REASON_FAILURE_MESSAGE "run scripts/setup first: it installs the pinned pyarrow wheel into .venv")

if(QvArrow_FOUND AND NOT TARGET QvArrow::arrow)
  add_library(QvArrow::arrow SHARED IMPORTED GLOBAL)
  set_target_properties(QvArrow::arrow PROPERTIES
    IMPORTED_LOCATION "${_qv_libarrow}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${QV_PYARROW_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS "_GLIBCXX_USE_CXX11_ABI=1")
  add_library(QvArrow::parquet SHARED IMPORTED GLOBAL)
  set_target_properties(QvArrow::parquet PROPERTIES
    IMPORTED_LOCATION "${_qv_libparquet}"
    INTERFACE_LINK_LIBRARIES QvArrow::arrow)
  # Programs find the wheel's libraries without environment variables.
  set(QV_ARROW_RPATH "${QV_PYARROW_DIR}" CACHE INTERNAL "")
endif()

# Writes the build constants header OUT from the source tree SRC (run at every build; the file is
# rewritten only when a constant changed, so an unchanged tree rebuilds nothing).
# Inputs: SRC, OUT, NAME, VERSION, PROFILE, TARGET, COMPILER, OS, BUILT_AT, BUILD_NUMBER, BUILD_ID.
find_program(GIT git)
set(COMMIT "")
set(BRANCH "")
set(DIRTY "")
set(COMMIT_DATE "")
if(GIT)
  execute_process(COMMAND ${GIT} -C "${SRC}" rev-parse HEAD OUTPUT_VARIABLE COMMIT
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(COMMIT "")
  endif()
  if(COMMIT)
    execute_process(COMMAND ${GIT} -C "${SRC}" rev-parse --abbrev-ref HEAD OUTPUT_VARIABLE BRANCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C "${SRC}" status --porcelain --untracked-files=no OUTPUT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status)
      set(DIRTY "true")
    else()
      set(DIRTY "false")
    endif()
    execute_process(COMMAND ${GIT} -C "${SRC}" log -1 --format=%cI OUTPUT_VARIABLE COMMIT_DATE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

function(qv_literal out value)
  if("${value}" STREQUAL "")
    set(${out} "std::nullopt" PARENT_SCOPE)
  else()
    set(${out} "\"${value}\"" PARENT_SCOPE)
  endif()
endfunction()
qv_literal(COMMIT_LIT "${COMMIT}")
qv_literal(BRANCH_LIT "${BRANCH}")
qv_literal(COMMIT_DATE_LIT "${COMMIT_DATE}")
qv_literal(BUILD_ID_LIT "${BUILD_ID}")
if("${DIRTY}" STREQUAL "")
  set(DIRTY_LIT "std::nullopt")
else()
  set(DIRTY_LIT "${DIRTY}")
endif()
if("${BUILD_NUMBER}" MATCHES "^[0-9]+$")
  set(BUILD_NUMBER_LIT "std::uint64_t{${BUILD_NUMBER}}")
else()
  set(BUILD_NUMBER_LIT "std::nullopt")
endif()

set(text "// Generated at build time; do not edit.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
namespace qv::engine::app::generated {
inline constexpr std::string_view name = \"${NAME}\";
inline constexpr std::string_view version = \"${VERSION}\";
inline constexpr std::optional<std::string_view> commit = ${COMMIT_LIT};
inline constexpr std::optional<std::string_view> branch = ${BRANCH_LIT};
inline constexpr std::optional<bool> dirty = ${DIRTY_LIT};
inline constexpr std::optional<std::string_view> commit_date = ${COMMIT_DATE_LIT};
inline constexpr std::string_view built_at = \"${BUILT_AT}\";
inline constexpr std::optional<std::uint64_t> build_number = ${BUILD_NUMBER_LIT};
inline constexpr std::optional<std::string_view> build_id = ${BUILD_ID_LIT};
inline constexpr std::string_view profile = \"${PROFILE}\";
inline constexpr std::string_view target = \"${TARGET}\";
inline constexpr std::string_view compiler = \"${COMPILER}\";
inline constexpr std::string_view os = \"${OS}\";
}  // namespace qv::engine::app::generated
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()

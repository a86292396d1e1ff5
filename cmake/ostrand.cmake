# The standard headers most of our files include. Parsing them is most of what a file costs clang
# to compile, so clang builds parse them once: libraries share one precompiled header, test programs
# another that adds GoogleTest and JSON. GCC 12 takes longer to load so large a precompiled header
# than to parse the headers a file includes, so GCC builds go without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OSTRAND_PCH ON)
else()
  set(OSTRAND_PCH OFF)
endif()
set(OSTRAND_STD_PCH
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <random> <set> <span> <sstream> <stop_token> <string> <string_view>
  <system_error> <thread> <utility> <variant> <vector>)

# Unity builds: the files of one target are compiled in batches, each batch one translation unit, so
# the headers the files share are parsed and their templates instantiated once per batch instead of
# once per file. File-local helpers of the same name in two files of a target clash in a batch; such
# files are listed in their folder's CMakeLists.txt as SKIP_UNITY_BUILD_INCLUSION.
option(OSTRAND_UNITY "Compile each target's files in batches (unity build)" ON)
set(OSTRAND_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
function(ostrand_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${OSTRAND_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${OSTRAND_UNITY_BATCH})
endfunction()

# ostrand_library(NAME SOURCES file.cpp... DEPS target...): the static library ostrand_NAME from
# the listed sources of its folder, linked to the libraries below it; headers are included from
# src/ ("engine/transport/conn.hpp").
function(ostrand_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_library(ostrand_${name} STATIC ${arg_SOURCES})
  target_include_directories(ostrand_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostrand_${name} PUBLIC ${arg_DEPS})
  ostrand_unity(ostrand_${name})
  get_property(first GLOBAL PROPERTY OSTRAND_LIBRARY_PCH_OWNER)
  if(NOT OSTRAND_PCH)
  elseif(first)
    target_precompile_headers(ostrand_${name} REUSE_FROM ${first})
  else()
    target_precompile_headers(ostrand_${name} PRIVATE ${OSTRAND_STD_PCH} <fmt/format.h>)
    set_property(GLOBAL PROPERTY OSTRAND_LIBRARY_PCH_OWNER ostrand_${name})
  endif()
  if(OSTRAND_FUZZ)
    # The fuzz targets link these same libraries, so they carry libFuzzer's edge counters; in the
    # programs without a fuzzer the sanitizer runtime takes them. Only the counters: the comparison
    # and call hooks of -fsanitize=fuzzer-no-link made the simulator tests 1.8 times slower, the
    # counters alone 1.1 times (the fuzz targets' own files keep every hook).
    target_compile_options(ostrand_${name} PRIVATE -fsanitize-coverage=inline-8bit-counters,pc-table)
  endif()
endfunction()

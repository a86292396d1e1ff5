# ostrand_library(NAME SOURCES file.cpp... DEPS target...): the static library ostrand_NAME from
# the listed sources of its folder, linked to the libraries below it; headers are included from
# src/ ("engine/transport/conn.hpp").
function(ostrand_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_library(ostrand_${name} STATIC ${arg_SOURCES})
  target_include_directories(ostrand_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostrand_${name} PUBLIC ${arg_DEPS})
endfunction()

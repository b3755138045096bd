# koru_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Benchmarks are built with the tree into <build>/bench-bin and run by `scripts/bench`, never
# by the tests.
function(koru_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-bin")
endfunction()

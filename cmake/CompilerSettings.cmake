# Warnings and sanitizers shared by every target of the tree.
option(KORU_WERROR "Treat compiler warnings as errors" OFF)
option(KORU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra)
if(KORU_WERROR)
  add_compile_options(-Werror)
endif()

# KORU_FUZZ (a clang build): every target gets libFuzzer's coverage instrumentation with the
# address and undefined-behaviour sanitizers; the fuzz targets (tests/fuzz) link libFuzzer.
option(KORU_FUZZ "Build the libFuzzer targets (needs clang; implies KORU_SANITIZE)" OFF)
if(KORU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORU_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(KORU_SANITIZE ON CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# KORU_TSAN: the thread sanitizer instead of the address and undefined-behaviour ones, for the
# tests whose threads meet (the tester engine's workers, the paced machine and its callers).
option(KORU_TSAN "Build with ThreadSanitizer (not with KORU_SANITIZE or KORU_FUZZ)" OFF)
if(KORU_TSAN AND NOT WIN32)
  if(KORU_SANITIZE)
    message(FATAL_ERROR "KORU_TSAN and KORU_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(KORU_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Kernel code: C++17 without exceptions, RTTI or the standard library's runtime pieces.
function(koru_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endfunction()

# Adds every <dir>/<path>/CMakeLists.txt below the calling folder whose parent folder has none
# of its own (tests and benchmarks mirror the source folders this way).
function(koru_add_mirrored_subdirectories)
  file(GLOB_RECURSE lists RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL "" OR NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds the Windows cross-build of the package as a sub-build of the Linux build, so that one
# `cmake --build` compiles both and the driver's sources stay real WDM code.
include(ExternalProject)
find_program(KORU_MINGW_GXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(NOT KORU_MINGW_GXX)
  message(WARNING "mingw-w64 is not installed: the Windows cross-build is skipped (run scripts/setup)")
  return()
endif()

set(KORU_WINDOWS_BUILD_DIR "${CMAKE_BINARY_DIR}/windows")
ExternalProject_Add(windows_cross
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${KORU_WINDOWS_BUILD_DIR}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DKORU_WERROR=${KORU_WERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON
)

find_program(KORU_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
if(KORU_BUILD_TESTS AND KORU_MINGW_OBJDUMP)
  # The cross-built images must be what Windows loads: a native-subsystem driver importing
  # from the kernel, and so on for each deliverable present.
  add_test(NAME windows_cross_images
           COMMAND "${CMAKE_SOURCE_DIR}/scripts/check-windows-images" "${KORU_MINGW_OBJDUMP}" "${KORU_WINDOWS_BUILD_DIR}")
endif()

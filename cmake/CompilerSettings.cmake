# Warnings and sanitizers shared by every target of the tree.
option(KORU_WERROR "Treat compiler warnings as errors" OFF)
option(KORU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra)
if(KORU_WERROR)
  add_compile_options(-Werror)
endif()

if(KORU_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Kernel code: C++17 without exceptions, RTTI or the standard library's runtime pieces.
function(koru_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endfunction()

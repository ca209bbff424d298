# The compiler flags of the whole tree, in one place: warnings, the
# distribution's hardening, the sanitizers, and the filters' arithmetic.

add_compile_options(-Wall -Wextra)
# -Werror where a build must be clean (CI); off by default, so that a newer
# compiler's new warning does not stop a user's build.
option(USM_WERROR "Treat warnings as errors" OFF)
if(USM_WERROR)
  add_compile_options(-Werror)
endif()

# The stricter set for the code that ships (usm_strict_warnings(target)).
set(USM_STRICT_WARNINGS -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # As GCC's -Wconversion for C++: narrowing, not changes of sign.
  list(APPEND USM_STRICT_WARNINGS -Wno-sign-conversion)
endif()
function(usm_strict_warnings target)
  target_compile_options(${target} PRIVATE ${USM_STRICT_WARNINGS})
endfunction()

option(USM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(USM_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)
if(USM_SANITIZE OR USM_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(USM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# The distribution's usual hardening, on unless a packager's own flags
# (dpkg-buildflags, with _FORTIFY_SOURCE=3 say) bring theirs.
option(USM_HARDENING "Build with _FORTIFY_SOURCE, the stack protector and full RELRO" ON)
if(USM_HARDENING AND NOT USM_SANITIZE AND NOT USM_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# The filters' flags, as setup.py reads them too: FILTER_FLAGS for every
# filter source, FILTER_FLAGS_<file> for the kernels built for one
# instruction set.
file(STRINGS ${PROJECT_SOURCE_DIR}/filters/CompileFlags.txt filter_rules REGEX "^[^#]")
foreach(rule IN LISTS filter_rules)
  separate_arguments(words UNIX_COMMAND "${rule}")
  list(POP_FRONT words file)
  if(file STREQUAL "*")
    set(FILTER_FLAGS ${words})
  else()
    set(FILTER_FLAGS_${file} ${words})
    list(APPEND FILTER_KERNEL_FILES ${file})
  endif()
endforeach()

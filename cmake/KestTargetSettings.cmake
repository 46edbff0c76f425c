# One place for the per-target build settings: warnings (errors with
# KEST_WERROR) and the sanitizers chosen with KEST_SANITIZE. Applied to every
# target of ours.
function(kest_target_settings target)
  get_target_property(kind ${target} TYPE)
  set(scope PRIVATE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_compile_options(${target} ${scope}
    -Wall -Wextra -Wno-missing-field-initializers
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(KEST_WERROR)
    target_compile_options(${target} ${scope} -Werror)
    # GCC 12 reports -Wrestrict, -Warray-bounds and -Wstringop-overflow falsely
    # inside libstdc++'s string and vector code once it inlines deeply (-O3 most
    # of all). They stay warnings there (the sites known are written to avoid
    # them); the sanitizer builds catch real out-of-bounds accesses.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} ${scope} -Wno-error=restrict -Wno-error=array-bounds
        -Wno-error=stringop-overflow)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} ${scope} $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
  endif()
  if(KEST_BUILD_FUZZ)
    target_compile_options(${target} ${scope} -fsanitize=fuzzer-no-link)
  endif()
  if(KEST_SANITIZE)
    set(flags -fsanitize=${KEST_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_compile_options(${target} ${scope} ${flags})
    target_link_options(${target} ${scope} ${flags})
  endif()
endfunction()

# The standard library and fmt dominate the compile time of every file of ours:
# they are compiled once per target.
function(kest_precompile_common_headers target)
  target_precompile_headers(${target} PRIVATE <fmt/format.h> <algorithm> <atomic> <chrono>
    <condition_variable> <cstdint> <functional> <map> <memory> <mutex> <optional> <span> <string>
    <string_view> <thread> <vector>)
endfunction()

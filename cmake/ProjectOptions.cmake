# Language level, warnings and sanitizers for every target of the project,
# carried by one INTERFACE target that each target links.

# CI sets CI=true; there a warning fails the build.
if("$ENV{CI}")
  set(_heap_werror_default ON)
else()
  set(_heap_werror_default OFF)
endif()
option(HEAP_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${_heap_werror_default})
option(HEAP_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# OFF leaves the exchange of the two heaps in Merge to the compiler (a branch
# or conditional moves, as it judges): a variant for measuring what the pin
# in heaps/codegen.h is worth, never the programs as shipped.
option(HEAP_BRANCH_PIN "Keep Merge's exchange on the root keys a branch" ON)

add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_17)
target_compile_definitions(project_options INTERFACE
                           $<$<NOT:$<BOOL:${HEAP_BRANCH_PIN}>>:HEAP_FREE_EXCHANGE>)
set(CMAKE_CXX_EXTENSIONS OFF)

if(MSVC)
  target_compile_options(project_options INTERFACE /W4 $<$<BOOL:${HEAP_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(project_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    $<$<BOOL:${HEAP_WARNINGS_AS_ERRORS}>:-Werror>)
endif()

if(HEAP_SANITIZE)
  set(_heap_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
                       -fno-omit-frame-pointer)
  target_compile_options(project_options INTERFACE ${_heap_sanitizers})
  target_link_options(project_options INTERFACE ${_heap_sanitizers})
endif()

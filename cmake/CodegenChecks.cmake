# What the compiler may not decide, proved from the binaries of every build
# that is measured: the disassembly test on the two programs and, where the
# variants are built, the variants test. They are CTest tests of each such
# preset (label "codegen"), so that `ctest` shows them and a failure is
# visible, also in the presets that build no other test.
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT CMAKE_OBJDUMP)
  set(CMAKE_OBJDUMP objdump)
endif()

add_test(NAME codegen.disassembly
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/disassembly_test.py
                 ${CMAKE_OBJDUMP} $<TARGET_FILE:nodeheap_bench> $<TARGET_FILE:classheap_bench>
                 $<$<BOOL:${HEAP_SANITIZE}>:--sanitized>)
set_tests_properties(codegen.disassembly PROPERTIES SKIP_RETURN_CODE 77 LABELS codegen
                     ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tools")

# The variants test also runs every variant under the procedure trace, which
# only builds with the tests; without them it checks the binaries alone.
if(HEAP_BUILD_VARIANTS AND NOT CMAKE_CROSSCOMPILING)
  if(TARGET procedure_trace)
    set(_heap_trace $<TARGET_FILE:procedure_trace>)
  else()
    set(_heap_trace -)
  endif()
  add_test(NAME codegen.variants
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/variants_test.py
                   ${CMAKE_OBJDUMP} ${CMAKE_BINARY_DIR} ${_heap_trace})
  set_tests_properties(codegen.variants PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS codegen
                       ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tools")
endif()

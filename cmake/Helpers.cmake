# cb_library(NAME SOURCES... [DEPS libs...]): one static library per module folder.
function(cb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# cb_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [TIMEOUT s]): a GoogleTest executable
# registered with CTest. Tests see CB_SOURCE_DIR, CB_BINARY_DIR and the path of castbridge.
function(cb_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CB_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CB_CASTBRIDGE="$<TARGET_FILE:castbridge>")
  add_dependencies(${name} castbridge)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# cb_bench(NAME SOURCES... [DEPS libs...]): a Google Benchmark executable (never run by CTest).
function(cb_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE CB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# cb_fuzz(NAME SOURCES... [DEPS libs...]): a libFuzzer target; CTest runs it briefly on its corpus.
function(cb_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' '${corpus}' && exec '$<TARGET_FILE:${name}>' -max_total_time=$\{CB_FUZZ_SECONDS:-20} -timeout=10 -rss_limit_mb=2048 '${work}' '${corpus}'")
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS fuzz)
endfunction()

# cb_program(TARGET): link options of the shipped executables. With CB_STATIC: static (no
# interpreter, no shared library), unused sections dropped, symbols and the .comment notes
# stripped; with CB_HARDEN as well a static-pie with full RELRO. The unstripped link stays
# beside it as TARGET.symbols, for the release's checks of what the executable references.
function(cb_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(CB_STATIC)
    if(WIN32)
      # PE32+: a random load address in the whole 64-bit space (the relocations stay), DEP;
      # the stack protector's __stack_chk_fail comes from libssp, which the flag links.
      target_link_options(${target} PRIVATE -static -fstack-protector-strong
        -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    elseif(CB_HARDEN)
      target_link_options(${target} PRIVATE -static-pie -Wl,-z,now -Wl,-z,relro -Wl,-z,noexecstack)
      # The relative relocations packed (DT_RELR, glibc 2.36): 445 KB of tables become 6 KB on
      # x86-64. Debian 12's aarch64 linker cannot pack them yet.
      if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
      endif()
    else()
      target_link_options(${target} PRIVATE -static)
    endif()
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.symbols
      COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

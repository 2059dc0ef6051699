# Compiler settings of the whole tree and the helpers that declare modules, tests, fuzzers and benchmarks.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

add_compile_options(-Wall -Wextra)
if(XELD_WERROR)
    add_compile_options(-Werror)
endif()

if(XELD_SANITIZE STREQUAL "address,undefined")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    # GCC 12's maybe-uninitialized analysis gives false alarms inside the standard library
    # (std::regex, std::function) once the sanitizers instrument it; the default build keeps it.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    add_link_options(-fsanitize=address,undefined)
elseif(XELD_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT XELD_SANITIZE STREQUAL "")
    message(FATAL_ERROR "XELD_SANITIZE must be empty, address,undefined or thread")
endif()

# Paths the tests use to find what the build made and the fixtures of the tree.
set(XELD_TEST_DEFINITIONS
    XELD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    XELD_BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    XELD_BUILD_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    XELD_SANITIZE_MODE="${XELD_SANITIZE}")

# A daemon module: a shared object opened with dlopen. -fno-gnu-unique keeps g++ from marking
# symbols unique, which would keep the library mapped after dlclose and its static state alive.
function(xeld_add_module name)
    cmake_parse_arguments(M "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
    add_library(${name} MODULE ${M_SOURCES})
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
    target_link_libraries(${name} PRIVATE xeldcommon ${M_LIBS})
    target_include_directories(${name} PRIVATE ${M_INCLUDES})
    set_target_properties(${name} PROPERTIES PREFIX "lib")
endfunction()

# A GoogleTest executable; every test case runs in its own process (the managers are
# process-wide singletons and the working directory is process-wide).
function(xeld_add_gtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE ${XELD_TEST_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)  # shared test helpers
    if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${T_TIMEOUT})
    # Labels and environment are lists, which lose their separators on the way through the
    # discovery's PROPERTIES; they are set on the discovered tests by a script run after it.
    set(labels unit ${T_LABELS})
    set(props "LABELS [==[${labels}]==]")
    if(T_ENVIRONMENT)
        string(APPEND props " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
    endif()
    set(props_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${props_script}
        "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_script})
endfunction()

# A libFuzzer target, built only with XELD_FUZZ (clang). CTest runs it for a bounded time over
# its seed corpus. Every sanitizer report ends the run as a crash: UBSan alone would print its
# report and go on, and the run would pass. The sanitizers' defaults that make it so are linked
# into the target itself (tests/xeld_fuzz_options.cpp), so a run by hand stops the same way.
function(xeld_add_fuzzer name)
    cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT XELD_FUZZ)
        return()
    endif()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/xeld_fuzz_options.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(NOT F_SECONDS)
        set(F_SECONDS 30)
    endif()
    set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    add_test(NAME fuzz.${name}
        COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' '${F_CORPUS}'")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The sources of libraries, as absolute paths, into the variable out: for a fuzz target that
# compiles them itself, so that they carry its instrumentation (the libraries of a fuzz build have
# none).
function(xeld_sources_of out)
    set(all)
    foreach(lib IN LISTS ARGN)
        get_target_property(dir ${lib} SOURCE_DIR)
        get_target_property(sources ${lib} SOURCES)
        foreach(source IN LISTS sources)
            if(NOT IS_ABSOLUTE ${source})
                set(source ${dir}/${source})
            endif()
            list(APPEND all ${source})
        endforeach()
    endforeach()
    set(${out} ${all} PARENT_SCOPE)
endfunction()

# A benchmark: a plain program that measures the system beside a baseline in one run and
# prints the ratios (bench/bench_util.h).
function(xeld_add_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
    set_property(GLOBAL APPEND PROPERTY XELD_BENCHES ${name})
endfunction()

# Shared build settings and small helpers for every target of the project.

set(KW_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(KW_WERROR)
    list(APPEND KW_WARNINGS -Werror)
endif()

if(KW_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KW_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT KW_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KW_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Fuzzing builds (scripts/kw fuzz, clang only): every library is instrumented for the fuzzer's
# coverage feedback; the harnesses under tests/fuzz link the fuzzer's own main.
option(KW_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
if(KW_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(NOT KW_SANITIZE STREQUAL "")
    # Sanitizer builds are for finding faults, not for speed: -O1 keeps the reports exact and
    # line tables are all a report needs; both more than halve the compile time.
    foreach(lang C CXX)
        set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    endforeach()
endif()

# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt.
function(kw_add_subdirs)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# kw_library(NAME [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library of the project: warnings on, include root at the top of the tree.
function(kw_library name)
    cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(ARG_SHARED)
        add_library(${name} SHARED ${ARG_SOURCES})
    else()
        add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KW_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kw_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV VAR=value ...])
# One GoogleTest program, registered with CTest as a single test so that start-up costs
# are paid once per program. Tests find generated fixtures through KW_FIXTURES.
function(kw_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KW_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    # ThreadSanitizer runs the library's own loops (mixing, resampling) several times slower.
    if(KW_SANITIZE STREQUAL "thread")
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    # Under ThreadSanitizer a race stops the process that met it, so that one in a process the
    # test starts (the service, a helper) fails the test too instead of going by on its stderr.
    if(KW_SANITIZE STREQUAL "thread" AND NOT "${ARG_ENV}" MATCHES "TSAN_OPTIONS=")
        list(APPEND ARG_ENV TSAN_OPTIONS=halt_on_error=1)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        FIXTURES_REQUIRED kw_fixtures
        ENVIRONMENT "KW_FIXTURES=${KW_FIXTURES_DIR};KW_BUILD_DIR=${PROJECT_BINARY_DIR};KW_SOURCE_DIR=${PROJECT_SOURCE_DIR};${ARG_ENV}")
    if(TARGET kw_fixtures_generate)
        add_dependencies(${name} kw_fixtures_generate)
    endif()
endfunction()

# kw_benchmark(NAME SOURCES ... [LIBS ...]): a Google Benchmark program under bench/.
function(kw_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KW_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kw_bench_run(NAME COMMAND ... [COMMAND ...] [DEPENDS TARGET...]): a timing run under bench/,
# built and run by `scripts/kw bench [NAME...]` (target bench-NAME; kw_bench runs them all).
# It prints as it goes and runs alone: timings must not share the machine with each other.
function(kw_bench_run name)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    add_custom_target(bench-${name} ${ARG_UNPARSED_ARGUMENTS} USES_TERMINAL VERBATIM)
    if(ARG_DEPENDS)
        add_dependencies(bench-${name} ${ARG_DEPENDS})
    endif()
    if(NOT TARGET kw_bench)
        add_custom_target(kw_bench)
    endif()
    add_dependencies(kw_bench bench-${name})
endfunction()

# kw_module(NAME SOURCES ... [LIBS ...]): a module that libKWBass.so loads the first time it is
# needed (platform/audio/core/modules.h), written beside it as NAME.so. Only its entry point is
# exported, and every symbol it uses must resolve at link time: a module that would fail to load
# fails to link instead.
function(kw_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KW_WARNINGS} -fvisibility=hidden -fvisibility-inlines-hidden)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    if(KW_SANITIZE STREQUAL "")
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${name} PROPERTIES PREFIX "lib" OUTPUT_NAME ${name}
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
endfunction()

# Shared compile settings and the helpers every library, test and benchmark uses.

add_library(cvn_options INTERFACE)
target_compile_options(cvn_options INTERFACE -Wall -Wextra -Wpedantic)
if(CVN_WERROR)
  target_compile_options(cvn_options INTERFACE -Werror)
  # GCC 12's optimised builds report an optional or variant moved through a coroutine frame as
  # "may be used uninitialized", and a one-byte copy inlined from the standard library as out of
  # bounds (the flow analysis does not follow the frame), and a short string concatenation as an
  # overlapping copy of 2^63 bytes; as errors they stop the Release builds of the benchmarks and
  # of the run command, so there they stay warnings. Debug builds are unaffected.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(cvn_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>
                                                 $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>
                                                 $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)
  endif()
endif()
target_compile_definitions(cvn_options INTERFACE MSGPACK_NO_BOOST ASIO_NO_DEPRECATED)
if(CVN_SANITIZE)
  # -g1: line tables only, which is what the sanitizers' traces print (file:line); the full debug
  # information of -g made every unit and link of this build markedly slower and larger.
  #
  # Of the undefined-behaviour checks, GCC's null, alignment and pointer-overflow checks instrument
  # every access and together cost a unit of this code about as much again as the rest of the
  # build (a link-engine batch: 81 CPU s and 1.7 GB with them, 52 s and 1.2 GB without, 50 s with
  # AddressSanitizer alone). Here AddressSanitizer reports a null or stray access itself; the fuzz
  # build, which drives every reader of outside bytes, checks all three.
  #
  # -gz: the debug sections of objects and programs are stored compressed (zlib), which halves the
  # build directory; the sanitizers' symbolizer and the debugger read them as they are.
  target_compile_options(cvn_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined -g1 -gz)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(cvn_options INTERFACE -fno-sanitize=null,alignment,pointer-overflow)
  endif()
  # Position-dependent programs: the sanitizers' instrumented globals otherwise need a dynamic
  # relocation each, which made the runtime test binary's link a third larger in memory and time.
  target_link_options(cvn_options INTERFACE -fsanitize=address,undefined -no-pie
                                            -Wl,--compress-debug-sections=zlib)
endif()
if(CVN_TSAN)
  # ThreadSanitizer; -Wno-tsan because Asio's fences are not modelled by it (GCC warns about them).
  target_compile_options(cvn_options INTERFACE -fsanitize=thread -Wno-tsan -fno-omit-frame-pointer)
  target_link_options(cvn_options INTERFACE -fsanitize=thread)
endif()
if(CVN_FUZZ)
  # libstdc++ 12 exposes <expected> only when the compiler claims C++20 concepts (202002L); clang 16
  # has what that path needs (conditionally trivial special members), clang 14 does not.
  # Asio does not detect clang's C++20 coroutines over libstdc++; the two macros name them, so the
  # async runtime and the routing actor build here too.
  target_compile_options(cvn_options INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined
                                               -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
                                               -fsanitize=fuzzer-no-link,address,alignment,null,pointer-overflow
                                               -fno-sanitize-recover=undefined)
  target_link_options(cvn_options INTERFACE -fsanitize=address,alignment,null,pointer-overflow)
endif()

# lld links the large test and tool programs in about a third of the CPU time of the default
# linker (scripts/setup.sh installs it). One thread per link: the builds run links beside other
# compiles and links, and lld's threads added a third to a link's CPU time without making it finish
# sooner there.
option(CVN_LLD "Link with lld" ON)
if(CVN_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CVN_HAVE_LLD)
  if(CVN_HAVE_LLD)
    target_link_options(cvn_options INTERFACE -fuse-ld=lld -Wl,--threads=1)
  else()
    message(WARNING "lld not found (scripts/setup.sh installs it); linking with the default linker")
  endif()
endif()

# Thin static libraries: an archive names its objects instead of holding a second copy of each
# (a ninth of the sanitizer build's directory). The libraries are only ever linked into this
# tree's own programs, never installed.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(BZip2 REQUIRED)
find_package(msgpack REQUIRED)  # target msgpackc-cxx; used with MSGPACK_NO_BOOST
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)

# Unity builds: a target's files compile in batches, one translation unit per batch, so the headers
# and templates they share (GoogleTest, Asio, the runtime's coroutines) are parsed and instantiated
# once per batch instead of once per file. Off by default, since an edit then recompiles its whole
# batch; the test script turns it on for its build. Libraries and test binaries both batch, so a
# file-local helper or constant needs a name no other file of its target uses (or lives in a
# namespace of its own).
option(CVN_UNITY "Compile the libraries and test binaries in unity batches" OFF)
set(CVN_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
# Each test file keeps its code in a namespace named after the file, so the files of a batch do not
# see each other's helpers. GCC warns (-Wsubobject-linkage) about a type with internal-linkage
# members or bases (a fixture or coroutine frame in an anonymous namespace) in any file but the
# main one, which in a batch is every file; the warning is about headers and does not apply here.
# BATCH: a smaller batch for a target whose files are each heavy (the link engine's and the control
# plane's coroutines and fixtures), so one batch stays within the per-unit budget of the test script.
function(cvn_use_unity name batch)
  if(NOT batch)
    set(batch ${CVN_UNITY_BATCH_SIZE})
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# cvn_add_library(<target> SOURCES ... [DEPS ...] [BATCH n])
function(cvn_add_library name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC cvn_options ${ARG_DEPS})
  if(CVN_UNITY)
    cvn_use_unity(${name} "${ARG_BATCH}")
  endif()
endfunction()

# cvn_add_test(<target> SOURCES ... [DEPS ...] [BATCH n] [ALONE file ...]): one GoogleTest binary per
# library; every test case runs in its own process through CTest. ALONE: files (of SOURCES) that
# each compile as a unit of their own, outside the batches: one that alone comes near the per-unit
# budget would take any batch over it. No precompiled headers: with unity batches and the
# sanitizers' instrumentation, loading one cost about as much as the parse it saved (the platform
# library's batches compiled faster without), and building it cost more.
function(cvn_add_test name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;DEPS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_link_libraries(${name} PRIVATE cvn_options cvn_test_support ${ARG_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CVN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CVN_TEST_TOOLS_DIR="${PROJECT_SOURCE_DIR}/tests/tools")
  if(CVN_UNITY)
    cvn_use_unity(${name} "${ARG_BATCH}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# cvn_add_fuzzer(<target> SOURCES ... [DEPS ...])
function(cvn_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cvn_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# cvn_add_bench(<target> SOURCES ... [DEPS ...])
function(cvn_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cvn_options ${ARG_DEPS} benchmark::benchmark_main)
  # Benchmarks are measured in the Release build; the test build only compiles and links them, so
  # their programs there need no line tables (a sixth of their size, 160 MB of that build directory).
  target_link_options(${name} PRIVATE $<$<CONFIG:Debug>:-Wl,--strip-debug>)
endfunction()

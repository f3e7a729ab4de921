# Common settings for every target of the project, applied per target (never globally).
add_library(kelvora_options INTERFACE)
target_compile_features(kelvora_options INTERFACE cxx_std_20)
target_compile_options(kelvora_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict positives inside libstdc++ string code at -O3.
  target_compile_options(kelvora_options INTERFACE -Wno-restrict)
endif()
if(KELVORA_WERROR)
  target_compile_options(kelvora_options INTERFACE -Werror)
endif()
# Line tables only in the optimised build (backtraces, sanitizer and profiler reports keep their
# file:line; variables need the debug build): full debug information made a third of its
# compile time.
target_compile_options(kelvora_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
if(KELVORA_SANITIZE)
  target_compile_options(kelvora_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(kelvora_options INTERFACE -fsanitize=address,undefined)
endif()
# lld links the large test programs faster than the default linker (and in parallel).
if(KELVORA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KELVORA_HAVE_LLD)
  if(KELVORA_HAVE_LLD)
    target_link_options(kelvora_options INTERFACE -fuse-ld=lld)
  endif()
endif()

# kelvora_module(NAME DEPS dep...)
# One static library per subsystem folder: src/core/NAME/*.cpp becomes kelvora_NAME.
# Platform files end in _linux.cpp, _macos.cpp or _windows.cpp and are picked per system.
function(kelvora_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src IN LISTS sources)
    if(src MATCHES "_macos\\.cpp$" AND NOT APPLE)
      list(REMOVE_ITEM sources ${src})
    elseif(src MATCHES "_windows\\.cpp$" AND NOT WIN32)
      list(REMOVE_ITEM sources ${src})
    elseif(src MATCHES "_linux\\.cpp$" AND (APPLE OR WIN32))
      list(REMOVE_ITEM sources ${src})
    endif()
  endforeach()
  if(NOT sources)
    # A folder whose first files are still being written: a header-only stand-in.
    add_library(kelvora_${name} INTERFACE)
    target_include_directories(kelvora_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src/core)
    target_link_libraries(kelvora_${name} INTERFACE kelvora_options ${ARG_DEPS})
    return()
  endif()
  add_library(kelvora_${name} STATIC ${sources})
  target_include_directories(kelvora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/core)
  target_link_libraries(kelvora_${name} PUBLIC kelvora_options ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KELVORA_MODULES kelvora_${name})
endfunction()

# kelvora_test_suite(NAME DEPS dep...)
# tests/NAME/*_test.cpp become the executable kelvora_NAME_tests, registered with ctest.
function(kelvora_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(kelvora_${name}_tests ${sources})
  target_include_directories(kelvora_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kelvora_${name}_tests PRIVATE kelvora_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(kelvora_${name}_tests PRIVATE
    KELVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KELVORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(kelvora_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()

# Where the precompiled header does not fit a file, its headers are read instead, without the
# warning that -Werror would turn into an error (see kelvora_test_pch below).
if(NOT KELVORA_PCH_CHECK AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CMAKE_CXX_COMPILE_OPTIONS_INVALID_PCH "")
endif()

# The heavy headers nearly every file includes, in both precompiled headers below.
set(KELVORA_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)

# kelvora_test_pch(): called at the end of tests/CMakeLists.txt. One precompiled header of the
# heavy headers nearly every test file includes (GoogleTest, JSON, fmt), made once and reused by
# every target below tests/ (new ones too; the target property KELVORA_NO_PCH opts one out): it
# takes a quarter off compiling a test file at -O1, and a third off the sanitizer build's (clang,
# -O0). (At -O2 it saved 7 %, so the rest of the normal tree goes without.) A header made once serves only
# files compiled with the same macros, so each of these targets gets the macros and -pthread of
# all the libraries in it; where a target's flags differ anyway, GCC quietly reads the headers
# themselves instead (same result, slower; -DKELVORA_PCH_CHECK=ON warns of each such file).
function(kelvora_test_pch)
  if(NOT KELVORA_TESTS OR (KELVORA_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  set(flags -pthread $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  if(KELVORA_PCH_CHECK AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND flags -Wno-error=invalid-pch)
  endif()
  set(defines $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
              $<TARGET_PROPERTY:nlohmann_json::nlohmann_json,INTERFACE_COMPILE_DEFINITIONS>)
  set(dir ${PROJECT_BINARY_DIR}/tests/pch)
  file(CONFIGURE OUTPUT ${dir}/empty.cpp CONTENT "// The precompiled header's own target compiles nothing else.\n")
  add_library(kelvora_test_pch STATIC ${dir}/empty.cpp)
  target_link_libraries(kelvora_test_pch PRIVATE kelvora_options)
  target_compile_options(kelvora_test_pch PRIVATE ${flags})
  target_compile_definitions(kelvora_test_pch PRIVATE ${defines})
  target_precompile_headers(kelvora_test_pch PRIVATE <gtest/gtest.h> ${KELVORA_PCH_HEADERS})
  kelvora_reuse_pch(kelvora_test_pch ${CMAKE_CURRENT_SOURCE_DIR} "${flags}" "${defines}")
endfunction()

# kelvora_reuse_pch(PCH DIR FLAGS DEFINES): every library and program defined in DIR and below
# (but PCH itself, and targets with the property KELVORA_NO_PCH) reuses PCH's header and gets
# the options FLAGS and definitions DEFINES it was made with.
function(kelvora_reuse_pch pch dir flags defines)
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(no_pch ${t} KELVORA_NO_PCH)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t STREQUAL pch OR no_pch)
        continue()
      endif()
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${pch})
      # As properties, not links: target_link_libraries must not mix its two forms.
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS ${flags})
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_DEFINITIONS ${defines})
    endforeach()
  endwhile()
endfunction()

# kelvora_main_pch(): called at the end of the top CMakeLists.txt. The main job's quick tree
# (scripts/build.sh main: no tests, -Og) gets one precompiled header of JSON, fmt and the
# standard headers for every target, made once: at -Og reading those headers is a fifth of a
# file's time (at -O2 it was too little to matter, so the other trees go without).
function(kelvora_main_pch)
  if(KELVORA_TESTS OR KELVORA_SANITIZE OR KELVORA_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(defines $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
              $<TARGET_PROPERTY:nlohmann_json::nlohmann_json,INTERFACE_COMPILE_DEFINITIONS>)
  set(dir ${PROJECT_BINARY_DIR}/pch)
  file(CONFIGURE OUTPUT ${dir}/empty.cpp CONTENT "// The precompiled header's own target compiles nothing else.\n")
  add_library(kelvora_main_pch STATIC ${dir}/empty.cpp)
  target_link_libraries(kelvora_main_pch PRIVATE kelvora_options)
  target_compile_options(kelvora_main_pch PRIVATE -pthread)
  target_compile_definitions(kelvora_main_pch PRIVATE ${defines})
  target_precompile_headers(kelvora_main_pch PRIVATE ${KELVORA_PCH_HEADERS})
  kelvora_reuse_pch(kelvora_main_pch ${PROJECT_SOURCE_DIR} -pthread "${defines}")
endfunction()

# tv_library(<target> [DEPS ...]): a static library from the *.cpp files of the
# current folder (not its subfolders). Headers are included as "folder/file.hpp"
# relative to src/.
function(tv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [LOCKS ...] [TIMEOUT s]): a GoogleTest
# executable whose cases are registered with CTest one by one. CTest runs tests in
# parallel: tests that share a machine-wide resource name it in LOCKS
# ("sound_server" for every test that plays into or records from the test sound
# server, "display" for tests that open windows or need the window focus: a window
# that appears takes the focus, and xdotool searches fail while windows come and go).
function(tv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCKS)
    list(APPEND props RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tv_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable (not run by CTest).
function(tv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# orvane_module(name SOURCES ... TESTS ... DEPS ...): one static library per folder and its unit-test binary.
function(orvane_module name)
  cmake_parse_arguments(arg "" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${arg_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvane_${name} PUBLIC ${arg_DEPS} PRIVATE orvane_warnings)
  if(arg_TESTS)
    add_executable(orvane_${name}_test ${arg_TESTS})
    target_link_libraries(orvane_${name}_test PRIVATE orvane_${name} ${arg_TEST_DEPS} orvane_warnings
      GTest::gtest_main GTest::gmock)
    gtest_discover_tests(orvane_${name}_test DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

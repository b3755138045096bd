# Helpers for the tests: GoogleTest for plain C++, Qt Test for widgets (offscreen platform).
find_package(GTest REQUIRED)
include(GoogleTest)

# Every test runs Qt without a display; the sanitizers' options are built into each test
# program (tests/support/runtime).
set(KORU_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# koru_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
function(koru_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} koru_test_runtime GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "${KORU_TEST_ENVIRONMENT}")
endfunction()

# koru_add_qttest(<name> SOURCES <files...> LIBS <targets...>)
function(koru_add_qttest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} koru_test_runtime Qt5::Test Qt5::Widgets Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "${KORU_TEST_ENVIRONMENT}")
endfunction()

# The test programs: GoogleTest executables registered with CTest.

# cantor_test(NAME [THREADED] SOURCES... LIBS ... LABELS ...) : a GoogleTest
# executable registered with CTest. THREADED marks the tests of code that runs
# on several threads: the ThreadSanitizer tree builds and runs only those.
function(cantor_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cantor_test_headers GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(T_THREADED)
    cantor_threaded_test(${name})
    list(APPEND T_LABELS threaded)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  if(T_LABELS)
    # The discovered tests get their labels from a script CTest reads after
    # the discovery's own: discovery passes its properties on as one flat
    # list, which keeps one label at most.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# Puts a test executable in the target threaded_tests (what the
# ThreadSanitizer tree builds); its tests must carry the label "threaded".
add_custom_target(threaded_tests)
function(cantor_threaded_test name)
  add_dependencies(threaded_tests ${name})
endfunction()

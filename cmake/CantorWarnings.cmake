# Warnings for every target of the project; errors in CI.
# enum-compare: the platform headers, like the originals, give their codes in
# separate unnamed enums that system code mixes freely.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-enum-compare)
if(CANTOR_WERROR)
  add_compile_options(-Werror)
endif()
if(CANTOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(CANTOR_SANITIZED=1)
endif()
if(CANTOR_TSAN)
  if(CANTOR_SANITIZE)
    message(FATAL_ERROR "CANTOR_TSAN and CANTOR_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(CANTOR_SANITIZED=1)
endif()

# Adds every immediate subfolder of the current folder that has a CMakeLists.
function(cantor_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# cantor_test(NAME [THREADED] SOURCES... LIBS ... LABELS ...) : a GoogleTest
# executable registered with CTest. THREADED marks the tests of code that runs
# on several threads: the ThreadSanitizer tree builds and runs only those.
function(cantor_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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

# Puts a test executable in the target threaded_tests; its tests must carry
# the label "threaded".
function(cantor_threaded_test name)
  if(NOT TARGET threaded_tests)
    add_custom_target(threaded_tests)
  endif()
  add_dependencies(threaded_tests ${name})
endfunction()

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

# cantor_test(NAME SOURCES... LIBS ...) : a GoogleTest executable registered with CTest.
function(cantor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

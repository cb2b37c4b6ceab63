# Install-time script: the shared settings folder, file and double-write file,
# made by root so that no account owns them, with the installed version in the
# file: `cantor-defaults install VERSION`, the same command a package's
# configuration script runs. It runs after the tool is installed, so the files
# lie where every reader looks: below $DESTDIR$CANTOR_FOLDER_ROOT. Nothing of
# this is listed for the uninstaller, which removes only the key.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message(STATUS "Skipping the shared settings file: only root can make it so that no account owns it")
  return()
endif()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(tool "$ENV{DESTDIR}${prefix}/bin/cantor-defaults")
set(root "$ENV{DESTDIR}$ENV{CANTOR_FOLDER_ROOT}")
if(root STREQUAL "")
  set(environment --unset=CANTOR_FOLDER_ROOT)
else()
  get_filename_component(root "${root}" ABSOLUTE)
  set(environment "CANTOR_FOLDER_ROOT=${root}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} "${tool}" install "${CANTOR_INSTALLED_VERSION}"
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cantor-defaults install failed: ${errors}")
endif()
message(STATUS "${output}")

# Install-time script: the shared settings folder and file, made by root so
# that no account owns them (whoever owned the folder could later swap it for
# a link the root service would follow), with the installed version in the
# file. It runs after cantor-defaults is installed and writes through it, so
# the file lies where every reader looks: below $DESTDIR$CANTOR_FOLDER_ROOT.
# Nothing of this is listed for the uninstaller, which removes only the key.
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

# The tool looks up root's own preferences folder too (creating it): below a
# re-rooted tree that would leave a stray home folder, removed again at the end.
set(strayHome "")
if(NOT root STREQUAL "")
  execute_process(COMMAND getent passwd 0 OUTPUT_VARIABLE account OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE ":" ";" account "${account}")
  list(LENGTH account fields)
  if(fields GREATER 5)
    list(GET account 5 home)
    string(REGEX MATCH "^/[^/]+" top "${home}")
    if(NOT top STREQUAL "" AND NOT EXISTS "${root}${top}" AND NOT IS_SYMLINK "${root}${top}")
      set(strayHome "${root}${top}")
    endif()
  endif()
endif()

function(cantor_settings_tool)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} "${tool}" ${ARGN}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cantor-defaults ${ARGN} failed: ${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(cantor_make_root_owned entry)
  execute_process(COMMAND chown -h 0:0 "${entry}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not make ${entry} root's")
  endif()
endfunction()

# Finding the path also makes the shared folder (root's, mode 01777).
cantor_settings_tool(path)
set(file "${output}")
get_filename_component(folder "${file}" DIRECTORY)
message(STATUS "Installing: ${file}")

# The preferences folder: a real folder of root's, writable by root alone (the
# panes rewrite the file in place and never need to add anything here). The
# shared folder is sticky, so once the entry is root's no other account can
# swap it, and it is checked again after the change of owner.
if(IS_SYMLINK "${folder}")
  message(STATUS "Removing the link ${folder}: the settings folder must be a real one")
  file(REMOVE "${folder}")
endif()
file(MAKE_DIRECTORY "${folder}")
cantor_make_root_owned("${folder}")
if(IS_SYMLINK "${folder}" OR NOT IS_DIRECTORY "${folder}")
  message(FATAL_ERROR "${folder} changed while it was installed (now not a folder); remove it and install again")
endif()
file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The file, kept with its values when an account made it before: root's, and
# writable by every account's pane.
if(IS_SYMLINK "${file}")
  message(STATUS "Removing the link ${file}: links are never followed there")
  file(REMOVE "${file}")
endif()
if(EXISTS "${file}")
  if(IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${file} is a folder; move it away and install again")
  endif()
  cantor_make_root_owned("${file}")
endif()
cantor_settings_tool(write CFBundleShortVersionString -string "${CANTOR_INSTALLED_VERSION}")
file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ WORLD_WRITE)

if(NOT strayHome STREQUAL "")
  file(REMOVE_RECURSE "${strayHome}")
endif()

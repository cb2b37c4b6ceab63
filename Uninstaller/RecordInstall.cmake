# Run by the install step, last: writes what it laid out (for uninstall.ss to
# remove) and the prefix and settings folder root it used. A staged install
# (DESTDIR) records the paths as they will be on the target machine.
# In: cantor_app_reldir, CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_MANIFEST_FILES.
set(destdir "$ENV{DESTDIR}")
string(LENGTH "${destdir}" destdir_length)
function(cantor_target_path path out)
  if(destdir_length GREATER 0)
    string(FIND "${path}" "${destdir}" at)
    if(at EQUAL 0)
      string(SUBSTRING "${path}" ${destdir_length} -1 path)
    endif()
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(resources "${destdir}${prefix}/${cantor_app_reldir}/Contents/Resources")
set(listed "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  cantor_target_path("${file}" file)
  # One path a line: a backslash or newline in a name is written as \\ or \n.
  string(REPLACE "\\" "\\\\" file "${file}")
  string(REPLACE "\n" "\\n" file "${file}")
  string(APPEND listed "${file}\n")
endforeach()
file(WRITE "${resources}/uninstall-manifest.txt" "${listed}")
message(STATUS "Installing: ${resources}/uninstall-manifest.txt")
set(folderRoot "$ENV{CANTOR_FOLDER_ROOT}")
if(NOT folderRoot STREQUAL "")
  get_filename_component(folderRoot "${folderRoot}" ABSOLUTE)
endif()
file(WRITE "${resources}/uninstall-paths.txt" "prefix=${prefix}\nfolder-root=${folderRoot}\n")
message(STATUS "Installing: ${resources}/uninstall-paths.txt")

# Install-time script: writes the systemd unit of CantorCS for the prefix in use.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
file(READ "${CANTOR_CS_UNIT_TEMPLATE}" unit)
string(REPLACE "@CANTOR_CS_INSTALLED_PATH@" "${prefix}/bin/CantorCS" unit "${unit}")
set(destination "$ENV{DESTDIR}${prefix}/lib/systemd/system")
message(STATUS "Installing: ${destination}/CantorCS.service")
file(MAKE_DIRECTORY "${destination}")
file(WRITE "${destination}/CantorCS.service" "${unit}")
# Listed like every installed file, so the uninstaller removes it too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/CantorCS.service")

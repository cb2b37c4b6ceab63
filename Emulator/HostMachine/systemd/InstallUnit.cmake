# Install-time script: writes the host machine's systemd unit for the prefix in use.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
file(READ "${CANTOR_HOST_MACHINE_UNIT_TEMPLATE}" unit)
string(REPLACE "@CANTOR_HOST_MACHINE_COMMAND@" "${prefix}/bin/cantor-emulator serve --machine host" unit "${unit}")
set(destination "$ENV{DESTDIR}${prefix}/lib/systemd/system")
message(STATUS "Installing: ${destination}/cantor-host-machine.service")
file(MAKE_DIRECTORY "${destination}")
file(WRITE "${destination}/cantor-host-machine.service" "${unit}")
# Listed like every installed file, so the uninstaller removes it too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/cantor-host-machine.service")

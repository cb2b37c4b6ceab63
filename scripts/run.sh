#!/bin/sh
# The main job: installs what is missing, builds, then shows the system at
# work. For now that is the settings subsystem on a private settings folder:
# where the settings file is and the values a writable settings object loads.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-packages.sh"
echo "== Building (this takes a while the first time)"
"$root/scripts/build.sh" build

demo="$root/build/Tools/cantor-settings-demo/cantor-settings-demo"
defaults="$root/build/Tools/cantor-defaults/cantor-defaults"

folder=$(mktemp -d /tmp/cantor-run.XXXXXX)
trap 'rm -rf "$folder"' EXIT
# Every folder lookup of the programs below happens inside this private folder.
export CANTOR_FOLDER_ROOT="$folder"

echo
echo "== The settings subsystem on a private settings folder ($folder, removed at the end)"
"$demo"

echo
echo "== The settings file as 'cantor-defaults read' shows it"
"$defaults" read

echo
echo "== Another program changes the monitor mix: cantor-defaults write 'Monitor Mix' -int -320"
"$defaults" write "Monitor Mix" -int -320
echo "   The next load sees the change:"
"$demo"

#!/bin/sh
# Runs as the user after the root part. Takes the PruneMIDI path as an
# optional single argument. Removes what belongs to the user: the Cantor
# pane in the user's own pane folder, the product's login items (through
# PruneLoginItem beside this bundle's executables) and, when asked, the
# MIDI entries (through PruneMIDI). Logs each step.
# The uninstaller runs a copy of it, laid out as in the bundle, since the
# root part may have removed the bundle; bundle-path.txt names the bundle.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
bundle=""
[ -f "$here/bundle-path.txt" ] && IFS= read -r bundle < "$here/bundle-path.txt"
[ -n "$bundle" ] || bundle=$(cd "$here/../.." && pwd -P)
echo "usr_uninstall.ss: running as $(id -un)"

home=${HOME:-}
if [ -z "$home" ] || [ ! -d "$home" ]; then
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
fi

# The user's pane folders, as the preferences host looks them up.
for data in "${XDG_DATA_HOME:-}" "$home/.local/share"; do
    [ -n "$data" ] || continue
    pane="$data/cantor/PreferencePanes/CantorPane.prefPane"
    if [ -e "$pane" ] || [ -L "$pane" ]; then
        if rm -rf -- "$pane"; then echo "removed $pane"; else echo "usr_uninstall.ss: could not remove $pane"; fi
        rmdir -- "$data/cantor/PreferencePanes" "$data/cantor" 2>/dev/null
    fi
done

login_items="$here/../MacOS/PruneLoginItem"
if [ -x "$login_items" ]; then
    "$login_items" "$home" 2>&1 || echo "usr_uninstall.ss: PruneLoginItem failed"
fi

if [ $# -ge 1 ] && [ -n "$1" ]; then
    if [ -x "$1" ]; then
        "$1" 2>&1 || echo "usr_uninstall.ss: PruneMIDI failed"
    else
        echo "usr_uninstall.ss: PruneMIDI is not at $1"
    fi
fi

if [ -e "$bundle" ]; then
    echo "The uninstaller itself stays at $bundle; remove it like any application you ran (as root: rm -rf '$bundle')."
else
    echo "The uninstaller itself has been removed with the rest ($bundle)."
fi
echo "usr_uninstall.ss: done"

#!/bin/sh
# Runs as the user after the root part. Takes the PruneMIDI path as an
# optional single argument. Removes the user's own Cantor files.
set -u
echo "usr_uninstall.ss: running as $(id -un)"
if [ $# -ge 1 ] && [ -x "$1" ]; then "$1" 2>&1 || true; fi
for item in "$HOME/.config/autostart/cantor.desktop"; do
    if [ -e "$item" ]; then rm -f -- "$item" && echo "removed $item"; fi
done
echo "usr_uninstall.ss: done"

#!/bin/sh
# Runs as root through UninstallerHelper. Removes what the install step laid
# out (listed in uninstall-manifest.txt beside this script) and runs the
# pruning programs it was given (PRUNE_MIDI, PRUNE_LOGIN_ITEM).
set -u
here=$(dirname "$0")
# The bundle stays: the uninstaller still runs its per-user script from it.
bundle=$(cd "$here/../.." && pwd -P)
echo "uninstall.ss: running as uid $(id -u)"
if command -v systemctl >/dev/null 2>&1 && systemctl list-unit-files CantorCS.service >/dev/null 2>&1; then
    systemctl disable --now CantorCS.service 2>&1 || true
fi
if [ -n "${PRUNE_MIDI:-}" ]; then "$PRUNE_MIDI" 2>&1 || echo "uninstall.ss: PruneMIDI failed"; fi
if [ -n "${PRUNE_LOGIN_ITEM:-}" ]; then "$PRUNE_LOGIN_ITEM" 2>&1 || echo "uninstall.ss: PruneLoginItem failed"; fi
manifest="$here/uninstall-manifest.txt"
if [ -f "$manifest" ]; then
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        case "$path" in "$bundle"/*) continue ;; /*) ;; *) continue ;; esac
        if [ -f "$path" ] || [ -L "$path" ]; then
            rm -f -- "$path" && echo "removed $path"
        fi
    done < "$manifest"
else
    echo "uninstall.ss: no install manifest; nothing removed"
fi
echo "uninstall.ss: done"

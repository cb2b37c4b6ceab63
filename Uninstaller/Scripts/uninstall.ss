#!/bin/sh
# Runs as root through UninstallerHelper. Removes exactly what the install
# step laid out, listed in uninstall-manifest.txt beside this script, with
# the folders the removals leave empty (never the install prefix itself),
# and the installed version's key in the shared settings file; runs the
# MIDI pruning program when it was given (PRUNE_MIDI). Each removal
# is logged. The uninstaller's own bundle stays: the uninstaller still runs
# its per-user script from it.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
bundle=$(cd "$here/../.." && pwd -P)
manifest="$here/uninstall-manifest.txt"
paths="$here/uninstall-paths.txt"
echo "uninstall.ss: running as uid $(id -u)"

# prefix=..., folder-root=... as the install step recorded them.
prefix=""
folder_root=""
if [ -f "$paths" ]; then
    while IFS= read -r line; do
        case "$line" in
            prefix=*) prefix=${line#prefix=} ;;
            folder-root=*) folder_root=${line#folder-root=} ;;
        esac
    done < "$paths"
fi

listed() {
    [ -f "$manifest" ] && grep -Fqx -- "$1" "$manifest"
}

# The service, when systemd knows it by the unit this install laid out.
if command -v systemctl >/dev/null 2>&1; then
    unit=$(systemctl show -P FragmentPath CantorCS.service 2>/dev/null || true)
    if [ -n "$unit" ] && listed "$unit"; then
        if systemctl disable --now CantorCS.service 2>&1; then
            echo "stopped and disabled CantorCS.service"
        else
            echo "uninstall.ss: could not stop CantorCS.service"
        fi
    fi
fi

# The installed version's key, through the installed tool, before the tool goes.
defaults=""
[ -n "$prefix" ] && defaults="$prefix/bin/cantor-defaults"
run_defaults() {
    if [ -n "$folder_root" ]; then
        CANTOR_FOLDER_ROOT="$folder_root" "$defaults" "$@"
    else
        env -u CANTOR_FOLDER_ROOT "$defaults" "$@"
    fi
}
if [ -n "$defaults" ] && [ -x "$defaults" ] && listed "$defaults"; then
    settings=$(run_defaults path 2>/dev/null)
    if result=$(run_defaults delete CFBundleShortVersionString 2>&1); then
        echo "removed CFBundleShortVersionString from $settings"
    else
        echo "kept $settings as it is: $result"
    fi
fi

if [ -n "${PRUNE_MIDI:-}" ]; then "$PRUNE_MIDI" 2>&1 || echo "uninstall.ss: PruneMIDI failed"; fi
# Login items belong to each user: the per-user script removes them with
# PRUNE_LOGIN_ITEM's program, which needs the user's home folder.

# Removes the folder and the folders above it that are empty now, up to
# the prefix (exclusive).
prune_folders() {
    folder=$1
    while [ -n "$prefix" ] && [ "$folder" != "$prefix" ] && [ "$folder" != "/" ]; do
        case "$folder" in "$prefix"/*) ;; *) return ;; esac
        case "$bundle" in "$folder"|"$folder"/*) return ;; esac
        rmdir -- "$folder" 2>/dev/null || return
        echo "removed folder $folder"
        folder=$(dirname -- "$folder")
    done
}

if [ -f "$manifest" ]; then
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        case "$path" in "$bundle"/*) continue ;; /*) ;; *) continue ;; esac
        if [ -f "$path" ] || [ -L "$path" ]; then
            if rm -f -- "$path"; then
                echo "removed $path"
            else
                echo "uninstall.ss: could not remove $path"
            fi
        fi
        prune_folders "$(dirname -- "$path")"
    done < "$manifest"
else
    echo "uninstall.ss: no install manifest; nothing removed"
fi
echo "uninstall.ss: done"

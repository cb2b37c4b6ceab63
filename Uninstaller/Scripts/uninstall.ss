#!/bin/sh
# Runs as root through UninstallerHelper. Removes exactly what the install
# step laid out, listed in uninstall-manifest.txt beside this script, with
# the folders the removals leave empty (never the install prefix itself),
# and the installed version's key in the shared settings file; runs the
# MIDI pruning program when it was given (PRUNE_MIDI). Each removal, each
# item kept and each one already gone is logged, and the last line counts
# them. Exit status: 0 when everything went, 3 when something was kept.
# The uninstaller's own bundle stays, with the log beside it.
#
# Installed from Debian packages (the package manager owns the uninstaller
# itself), it removes through the package manager every package built from
# the uninstaller's source that owns a listed file, and deletes none of
# their files itself; the packages' own scripts stop and disable the units.
# The uninstaller's bundle goes with them, so the per-user part runs from a
# copy the uninstaller made of it before this script started.
#
# "uninstall.ss --list" changes nothing and needs no privileges: it prints
# what a run would remove, keep (and why) or find already gone.
set -u
removed=0
kept=0
gone=0
list=""
[ "${1:-}" = --list ] && list=yes
# "removed X" in a run, "would remove X" in a listing.
say_removed() {
    if [ -n "$list" ]; then echo "would remove $*"; else echo "removed $*"; fi
}
say_kept() {
    if [ -n "$list" ]; then echo "would keep $*"; else echo "kept $*"; fi
}
here=$(cd "$(dirname "$0")" && pwd -P)
bundle=$(cd "$here/../.." && pwd -P)
manifest="$here/uninstall-manifest.txt"
paths="$here/uninstall-paths.txt"
[ -n "$list" ] || echo "uninstall.ss: running as uid $(id -u)"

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

# The manifest holds one path a line, with backslash and newline written
# as \\ and \n, so no name can be split; printf %b takes them back.
decode() {
    path=$(printf '%bx' "$1")
    path=${path%x}
}

# The package that owns a path, if the package manager knows one.
package_of() {
    command -v dpkg-query >/dev/null 2>&1 || return 0
    dpkg-query -S -- "$1" 2>/dev/null | while IFS= read -r line; do
        case "$line" in
            "diversion by "*) ;;
            *": $1") printf '%s\n' "${line%%: *}"; return ;;
        esac
    done
}

# Installed from packages: ours are those built from the same source as
# the one holding this script that own a listed file (one query for all).
packages=""
own=$(package_of "$bundle/Contents/Resources/uninstall.ss")
if [ -n "$own" ]; then
    source=$(dpkg-query -W -f='${source:Package}' -- "${own%%,*}" 2>/dev/null)
    set -- "$bundle/Contents/Resources/uninstall.ss"
    if [ -f "$manifest" ]; then
        while IFS= read -r line; do
            decode "$line"
            set -- "$@" "$path"
        done < "$manifest"
    fi
    # "PACKAGE[, PACKAGE...]: PATH" a line; diversions are no owners.
    for name in $(dpkg-query -S -- "$@" 2>/dev/null | sed -n '/diversion /d; s/^\([^:]*\): \/.*/\1/p' | tr -s ', ' '\n' | sort -u); do
        [ "$(dpkg-query -W -f='${source:Package}' -- "$name" 2>/dev/null)" = "$source" ] && packages="$packages $name"
    done
    packages=${packages# }
    [ -n "$packages" ] || packages=$(printf '%s' "$own" | tr -d ',')
fi

# Succeeds when the path and every folder above it are root's, no link, and
# not writable by group or others: nobody else can then swap what it names.
# Otherwise puts the first entry that is not so in $not_root_only.
not_root_only=""
root_only() {
    entry=$1
    while :; do
        # Owner and raw mode (hex) of the entry itself, never of a link's target.
        set -- $(stat -c '%u %f' -- "$entry" 2>/dev/null) || true
        if [ "$#" -ne 2 ] || [ "$1" != 0 ] || [ $((0x$2 & 0xF000)) -eq $((0xA000)) ] || [ $((0x$2 & 0022)) -ne 0 ]; then
            not_root_only=$entry
            return 1
        fi
        [ "$entry" = "/" ] && return 0
        entry=$(dirname -- "$entry")
    done
}

# The service, when systemd knows it by the unit this install laid out.
unit=""
if [ -z "$packages" ] && command -v systemctl >/dev/null 2>&1; then
    unit=$(systemctl show -P FragmentPath CantorCS.service 2>/dev/null || true)
    if [ -n "$unit" ] && listed "$unit" && [ -n "$list" ]; then
        echo "would stop and disable CantorCS.service"
    elif [ -n "$unit" ] && listed "$unit"; then
        if systemctl disable --now CantorCS.service 2>&1; then
            echo "stopped and disabled CantorCS.service"
        else
            echo "kept CantorCS.service running: it could not be stopped"
            kept=$((kept + 1))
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
    if ! root_only "$defaults"; then
        echo "skipped removing CFBundleShortVersionString: $not_root_only is not root's alone, so $defaults is not run"
        kept=$((kept + 1))
    elif [ -n "$list" ]; then
        echo "would remove CFBundleShortVersionString from the shared settings file"
    else
        settings=$(run_defaults path 2>/dev/null)
        if result=$(run_defaults delete CFBundleShortVersionString 2>&1); then
            echo "removed CFBundleShortVersionString from $settings"
        else
            echo "kept $settings as it is: $result"
            kept=$((kept + 1))
        fi
    fi
fi

if [ -n "${PRUNE_MIDI:-}" ] && [ -z "$list" ]; then "$PRUNE_MIDI" 2>&1 || echo "uninstall.ss: PruneMIDI failed"; fi
# Login items belong to each user: the per-user script removes them with
# PRUNE_LOGIN_ITEM's program, which needs the user's home folder.

# Removes the folder and the folders above it that are empty now, up to
# the prefix (exclusive).
prune_folders() {
    folder=$1
    while [ -n "$prefix" ] && [ "$folder" != "$prefix" ] && [ "$folder" != "/" ]; do
        case "$folder" in "$prefix"/*) ;; *) return ;; esac
        case "$bundle" in "$folder"|"$folder"/*) return ;; esac
        [ -z "$list" ] || return
        rmdir -- "$folder" 2>/dev/null || return
        echo "removed folder $folder"
        folder=$(dirname -- "$folder")
    done
}

# Installed from packages: the package manager removes them, as root here,
# with its own log in ours. It also removes what depends on them (the
# emulated machine's package, which owns no listed file).
if [ -n "$packages" ]; then
    count=$(echo "$packages" | wc -w)
    echo "installed from the Debian packages $packages: they are removed through the package manager"
    if [ -n "$list" ]; then
        echo "would remove the packages $packages (apt-get remove $packages)"
        # shellcheck disable=SC2086 # one word per package
        for name in $(apt-get -s remove $packages 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p'); do
            case " $packages " in *" $name "*) ;; *) echo "would also remove the package $name: it depends on them" ;; esac
        done
        exit 0
    fi
    # shellcheck disable=SC2086 # one word per package
    if DEBIAN_FRONTEND=noninteractive apt-get remove -y $packages 2>&1 || dpkg --remove $packages 2>&1; then
        echo "removed the packages $packages"
        echo "uninstall.ss: done: removed $count, kept 0, already gone 0"
        exit 0
    fi
    echo "kept the packages $packages: the package manager could not remove them"
    echo "uninstall.ss: done: removed 0, kept $count, already gone 0"
    exit 3
fi

unit_removed=""
if [ -f "$manifest" ]; then
    while IFS= read -r line; do
        decode "$line"
        [ -n "$path" ] || continue
        case "$path" in "$bundle"/*) continue ;; /*) ;; *) continue ;; esac
        if [ -f "$path" ] || [ -L "$path" ]; then
            if ! root_only "$(dirname -- "$path")"; then
                say_kept "$path: $not_root_only is not root's alone"
                kept=$((kept + 1))
                continue
            fi
            owner=$(package_of "$path")
            if [ -n "$owner" ]; then
                say_kept "$path: it belongs to the package $owner"
                kept=$((kept + 1))
                continue
            fi
            if [ -n "$list" ]; then
                say_removed "$path"
                removed=$((removed + 1))
            elif result=$(rm -f -- "$path" 2>&1) && [ ! -e "$path" ] && [ ! -L "$path" ]; then
                echo "removed $path"
                removed=$((removed + 1))
                [ "$path" = "${unit:-}" ] && unit_removed=yes
            else
                echo "kept $path: ${result:-it could not be removed}"
                kept=$((kept + 1))
                continue
            fi
        elif [ -e "$path" ]; then
            say_kept "$path: not a file"
            kept=$((kept + 1))
            continue
        else
            echo "already gone: $path"
            gone=$((gone + 1))
        fi
        prune_folders "$(dirname -- "$path")"
    done < "$manifest"
else
    echo "uninstall.ss: no install manifest; nothing removed"
fi
# systemd still holds the removed unit until it reloads.
if [ -n "$unit_removed" ] && [ -z "$list" ]; then
    if systemctl daemon-reload 2>&1; then echo "reloaded systemd's units"; else echo "uninstall.ss: systemctl daemon-reload failed"; fi
fi
if [ -n "$list" ]; then
    echo "uninstall.ss: would remove $removed, keep $kept, already gone $gone"
    exit 0
fi
echo "uninstall.ss: done: removed $removed, kept $kept, already gone $gone"
[ "$kept" -eq 0 ] || exit 3
exit 0

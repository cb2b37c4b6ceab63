#!/bin/sh
# maintainer_scripts.sh DEB SETTINGS_FILE VERSION, run as root by
# check_packages.py inside `unshare -m`: the package's /usr is laid over the
# machine's and /var/lib, /etc/systemd/system, /root and /run/systemd are
# private and empty, so nothing of this machine changes and no service
# starts. Runs the package's own maintainer scripts through an install, an
# upgrade, a removal and a purge, and checks after each what is left.
# Exit status 77: skipped.
set -eu
deb=$1
file=$2
version=$3
config=$(dirname "$file")
shared=$(dirname "$config")
wants=/etc/systemd/system/multi-user.target.wants/CantorCS.service
status=0
work=$(mktemp -d /tmp/cantor-maintainer-scripts.XXXXXX)
trap 'rm -rf "$work"' EXIT

mount --make-rprivate /
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/DEBIAN"
if ! mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr 2>"$work/err"; then
    echo "SKIP: the maintainer scripts run over an overlay of /usr, which this machine refuses: $(cat "$work/err")"
    exit 77
fi
for private in /var/lib /etc/systemd/system /root /run/systemd; do
    [ -d "$private" ] && mount -t tmpfs tmpfs "$private"
done

fail() { echo "FAIL: $1"; status=1; }
expect_entry() {
    got=$(stat -c '%a %U:%G %F' "$1" 2>/dev/null || echo missing)
    [ "$got" = "$2" ] || fail "$3: $1 is \"$got\", expected \"$2\""
}
expect_value() {
    got=$(/usr/bin/cantor-defaults read "$1" 2>&1 || true)
    [ "$got" = "$2" ] || fail "$3: $1 reads \"$got\", expected \"$2\""
}
# As dpkg runs them (deb-systemd-helper acts only then).
run_script() {
    if ! DPKG_MAINTSCRIPT_PACKAGE=cantor DPKG_MAINTSCRIPT_NAME=$1 "$work/DEBIAN/$1" "$2" ${3:+"$3"} >"$work/out" 2>&1; then
        cat "$work/out"
        fail "$1 $2 failed"
    fi
}

run_script postinst configure
expect_entry "$shared" "1777 root:root directory" "installed"
expect_entry "$config" "755 root:root directory" "installed"
expect_entry "$file" "666 root:root regular file" "installed"
expect_value CFBundleShortVersionString "$version" "installed"
[ -z "$(find "$shared" ! -user root)" ] || fail "installed: not everything in $shared is root's"
[ -L "$wants" ] || fail "installed: CantorCS.service is not enabled"

/usr/bin/cantor-defaults write "Monitor Mix" -int -320
/usr/bin/cantor-defaults write CFBundleShortVersionString -string 1.9.0
run_script postinst configure 1.9.0
expect_value "Monitor Mix" -320 "upgraded"
expect_value CFBundleShortVersionString "$version" "upgraded"
expect_entry "$file" "666 root:root regular file" "upgraded"

run_script prerm remove
run_script postrm remove
expect_value "Monitor Mix" -320 "removed"

# Another account's file in the shared folder keeps that folder.
echo kept > "$shared/other" && chown nobody "$shared/other"
run_script postrm purge
expect_entry "$file" missing "purged"
expect_entry "$config" missing "purged"
expect_entry "$shared/other" "644 nobody:root regular file" "purged"
[ ! -L "$wants" ] || fail "purged: CantorCS.service is still enabled"
rm "$shared/other"
run_script postrm purge
expect_entry /var/lib/cantor missing "purged again"

[ "$status" -eq 0 ] && echo "maintainer scripts: install, upgrade, remove and purge left what they should"
exit "$status"

#!/usr/bin/env python3
"""Checks the built Debian packages: their files against the table below, the
units, desktop entries and polkit action they carry, the control data, what
their maintainer scripts do (run for real in a private mount namespace, as
root), and lintian.

usage: check_packages.py DEB_FOLDER
"""
import configparser
import glob
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGES = ("cantor", "cantor-gui", "cantor-machine", "cantor-host-machine", "cantor-emulator")
SETTINGS_FILE = "/var/lib/cantor/Shared/.config/com.velto.CantorUSB.plist"

# Files that must be there, with their modes (all root's).
EXPECTED = {
    "cantor": {
        "usr/bin/CantorCS": 0o755,
        "usr/bin/cantor-defaults": 0o755,
        "usr/lib/systemd/system/CantorCS.service": 0o644,
        "usr/share/man/man8/CantorCS.8.gz": 0o644,
        "usr/share/man/man1/cantor-defaults.1.gz": 0o644,
        "usr/share/doc/cantor/copyright": 0o644,
    },
    "cantor-gui": {
        "usr/bin/cantor-preferences": 0o755,
        "usr/lib/cantor/libCantorPlatform.so": 0o644,
        "usr/lib/cantor/PreferencePanes/CantorPane.prefPane/Contents/Info.plist": 0o644,
        "usr/lib/cantor/PreferencePanes/CantorPane.prefPane/Contents/MacOS/CantorPane": 0o644,
        "usr/lib/cantor/PreferencePanes/CantorPane.prefPane/Contents/Resources/CantorPane.ui": 0o644,
        "usr/lib/cantor/Uninstaller.app/Contents/Info.plist": 0o644,
        "usr/lib/cantor/Uninstaller.app/Contents/MacOS/Uninstaller": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/MacOS/UninstallerHelper": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/MacOS/PruneMIDI": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/MacOS/PruneLoginItem": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/Resources/uninstall.ss": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/Resources/usr_uninstall.ss": 0o755,
        "usr/lib/cantor/Uninstaller.app/Contents/Resources/uninstall-manifest.txt": 0o644,
        "usr/share/applications/cantor-preferences.desktop": 0o644,
        "usr/share/applications/cantor-uninstaller.desktop": 0o644,
        "usr/share/icons/hicolor/scalable/apps/cantor-preferences.svg": 0o644,
        "usr/share/polkit-1/actions/com.velto.cantor.uninstall.policy": 0o644,
        "usr/share/man/man1/cantor-preferences.1.gz": 0o644,
        "usr/share/man/man1/cantor-uninstaller.1.gz": 0o644,
    },
    "cantor-machine": {
        "usr/bin/cantor-emulator": 0o755,
        "usr/share/cantor/host-devices.conf": 0o644,
        "usr/share/man/man1/cantor-emulator.1.gz": 0o644,
    },
    "cantor-host-machine": {
        "usr/lib/systemd/system/cantor-host-machine.service": 0o644,
    },
    "cantor-emulator": {
        "usr/lib/systemd/system/cantor-emulator.service": 0o644,
    },
}

# Links: where they point.
LINKS = {
    "cantor-gui": {"usr/bin/cantor-uninstaller": "../lib/cantor/Uninstaller.app/Contents/MacOS/Uninstaller"},
}

# Where each package may put anything at all: a file elsewhere is in the
# wrong package or the wrong place (the settings come from postinst, never
# from a package).
ALLOWED = {
    "cantor": ("usr/bin/CantorCS", "usr/bin/cantor-defaults", "usr/lib/systemd/system/CantorCS.service",
               "usr/share/doc/cantor/", "usr/share/man/"),
    "cantor-gui": ("usr/bin/cantor-preferences", "usr/bin/cantor-uninstaller", "usr/lib/cantor/", "usr/share/applications/",
                   "usr/share/icons/hicolor/", "usr/share/polkit-1/actions/", "usr/share/doc/cantor-gui/", "usr/share/man/"),
    "cantor-machine": ("usr/bin/cantor-emulator", "usr/share/cantor/host-devices.conf",
                       "usr/share/doc/cantor-machine/", "usr/share/man/"),
    # One machine unit each, so that the two never come together.
    "cantor-host-machine": ("usr/lib/systemd/system/cantor-host-machine.service", "usr/share/doc/cantor-host-machine/"),
    "cantor-emulator": ("usr/lib/systemd/system/cantor-emulator.service", "usr/share/doc/cantor-emulator/"),
}

# Units: the keys that matter, per section.
UNITS = {
    ("cantor", "CantorCS.service"): {
        "Service": {"ExecStart": "/usr/bin/CantorCS", "KillSignal": "SIGINT"},
        "Install": {"WantedBy": "multi-user.target"},
    },
    ("cantor-host-machine", "cantor-host-machine.service"): {
        "Unit": {"Before": "CantorCS.service", "Conflicts": "cantor-emulator.service"},
        "Service": {"Type": "notify", "ExecStart": "/usr/bin/cantor-emulator serve --machine host", "KillSignal": "SIGINT"},
        "Install": {"WantedBy": "multi-user.target"},
    },
    ("cantor-emulator", "cantor-emulator.service"): {
        "Unit": {"Before": "CantorCS.service", "Conflicts": "cantor-host-machine.service"},
        "Service": {"ExecStart": "/usr/bin/cantor-emulator serve", "KillSignal": "SIGINT"},
        "Install": {"WantedBy": "multi-user.target"},
    },
}

POLKIT_ACTIONS = {
    "com.velto.cantor.uninstall": {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                                   "allow_active": "auth_admin_keep"},
}

# What dh_installsystemd must have put into the maintainer scripts.
UNIT_SCRIPTS = {
    "cantor": "CantorCS.service",
    "cantor-host-machine": "cantor-host-machine.service",
    "cantor-emulator": "cantor-emulator.service",
}

# Relations each package must declare (VERSION: the packages' version): the
# service needs one machine, and the two machines, which serve the same
# socket, exclude each other.
RELATIONS = {
    "cantor": {"Depends": ["cantor-host-machine (= VERSION) | cantor-emulator (= VERSION)"]},
    "cantor-gui": {"Depends": ["cantor (= VERSION)"]},
    "cantor-host-machine": {"Depends": ["cantor-machine (>= VERSION)"], "Conflicts": ["cantor-emulator"]},
    "cantor-emulator": {"Depends": ["cantor-machine (>= VERSION)"], "Conflicts": ["cantor-host-machine"]},
}

# Packages of scripts/packages.txt that are not build dependencies: the first
# two are always there on a build machine (and an error to lintian when
# named), lintian checks what was built.
NOT_BUILD_DEPENDS = {"build-essential", "util-linux", "lintian"}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


class Package:
    def __init__(self, folder, name, version):
        self.name = name
        found = glob.glob(os.path.join(folder, f"{name}_{version}_*.deb"))
        self.path = found[0] if len(found) == 1 else os.path.join(folder, f"{name}_{version}_ARCH.deb")
        self.members = {}
        self.contents = {}
        if len(found) != 1:
            fail(f"{self.path} was not built (or more than once)")
            return
        with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", self.path], stdout=subprocess.PIPE) as pipe:
            with tarfile.open(fileobj=pipe.stdout, mode="r|") as archive:
                for member in archive:
                    path = member.name.removeprefix("./").rstrip("/")
                    if path:
                        self.members[path] = member
                        if member.isfile():
                            self.contents[path] = archive.extractfile(member).read()
        self.control = tempfile.mkdtemp(prefix="cantor-deb-control.")
        run(["dpkg-deb", "--control", self.path, self.control])

    def text(self, path):
        return self.contents[path].decode()

    def script(self, name):
        path = os.path.join(self.control, name)
        return open(path).read() if os.path.exists(path) else ""


def check_files(package):
    for path, mode in EXPECTED[package.name].items():
        member = package.members.get(path)
        if member is None or not member.isfile():
            fail(f"{package.name}: {path} missing")
        elif member.mode != mode:
            fail(f"{package.name}: {path} has mode {member.mode:o}, expected {mode:o}")
    for path, target in LINKS.get(package.name, {}).items():
        member = package.members.get(path)
        if member is None or not member.issym() or member.linkname != target:
            fail(f"{package.name}: {path} should link to {target}")
    for path, member in package.members.items():
        if member.isdir():
            continue
        if not any(path == allowed or (allowed.endswith("/") and path.startswith(allowed))
                   for allowed in ALLOWED[package.name]):
            fail(f"{package.name}: {path} lies outside what the package may hold")
    for path, member in package.members.items():
        if (member.uid, member.gid, member.uname, member.gname) != (0, 0, "root", "root"):
            fail(f"{package.name}: {path} is not root's")
        if member.mode & 0o6000 or (member.mode & 0o002 and not member.issym()):
            fail(f"{package.name}: {path} has mode {member.mode:o} (set-id or world-writable)")
    for path in package.members:
        match = re.fullmatch(r"usr/bin/([^/]+)", path)
        if match and not any(f"usr/share/man/man{s}/{match.group(1)}.{s}.gz" in package.members for s in "18"):
            fail(f"{package.name}: {path} has no manual page")


def check_units(packages):
    for (name, unit), sections in UNITS.items():
        path = "usr/lib/systemd/system/" + unit
        if path not in packages[name].members:
            continue  # reported with the files
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read_string(packages[name].text(path))
        for section, keys in sections.items():
            for key, value in keys.items():
                found = parser.get(section, key, fallback=None)
                if found != value:
                    fail(f"{name}: {unit} [{section}] {key}={found}, expected {value}")


def check_desktop_entries(package):
    for path in package.members:
        if not path.startswith("usr/share/applications/"):
            continue
        match = re.search(r"^Exec=\"?([^\"\s]+)", package.text(path), re.M)
        target = match.group(1).lstrip("/") if match else ""
        if target not in package.members or not package.members[target].mode & 0o111:
            fail(f"{package.name}: {path} starts {target or 'nothing'}, which the package does not hold")


def check_polkit(package):
    for path in package.members:
        if not path.startswith("usr/share/polkit-1/actions/"):
            continue
        root = ElementTree.fromstring(package.contents[path])
        actions = {action.get("id"): action for action in root.iter("action")}
        for action_id, defaults in POLKIT_ACTIONS.items():
            if action_id not in actions:
                fail(f"{package.name}: {path} lacks the action {action_id}")
                continue
            for key, value in defaults.items():
                found = actions[action_id].findtext(f"defaults/{key}")
                if found != value:
                    fail(f"{package.name}: {action_id} {key}={found}, expected {value}")


def check_unit_scripts(package):
    unit = UNIT_SCRIPTS.get(package.name)
    if unit is None:
        return
    expected = {
        "postinst": [f"deb-systemd-helper enable '{unit}'", f"deb-systemd-invoke $_dh_action '{unit}'"],
        "prerm": [f"deb-systemd-invoke stop '{unit}'"],
        "postrm": [f"deb-systemd-helper purge '{unit}'"],
    }
    for script, snippets in expected.items():
        for snippet in snippets:
            if snippet not in package.script(script):
                fail(f"{package.name}: {script} lacks \"{snippet}\"")


def check_relations(package, version):
    fields = {}
    for line in package.script("control").splitlines():
        match = re.match(r"([A-Za-z-]+): (.*)", line)
        if match:
            fields[match.group(1)] = [entry.strip() for entry in match.group(2).split(",")]
    for field, entries in RELATIONS.get(package.name, {}).items():
        for entry in entries:
            entry = entry.replace("VERSION", version)
            if entry not in fields.get(field, []):
                fail(f"{package.name}: {field} lacks \"{entry}\" (has {fields.get(field)})")


def check_control(version):
    wanted = [line.strip() for line in open(os.path.join(ROOT, "scripts/packages.txt"))
              if line.strip() and not line.startswith("#") and line.strip() not in NOT_BUILD_DEPENDS]
    control = open(os.path.join(ROOT, "debian/control")).read()
    field = re.search(r"^Build-Depends:(.*?)^\S", control, re.M | re.S).group(1)
    named = [re.sub(r"\s*\(.*\)", "", entry).strip() for entry in field.split(",")]
    named = ["debhelper" if name == "debhelper-compat" else name for name in named if name]
    if sorted(named) != sorted(wanted):
        fail(f"Build-Depends {sorted(named)} differ from scripts/packages.txt {sorted(wanted)}")
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    project = re.search(r"project\(Cantor VERSION ([0-9.]+)", cmake).group(1)
    if version != project:
        fail(f"debian/changelog says {version}, CMakeLists.txt {project}")


def check_lintian(folder, version):
    changes = os.path.join(folder, f"cantor_{version}_amd64.changes")
    output = subprocess.run(["lintian", "--no-tag-display-limit", changes], capture_output=True, text=True).stdout
    readme = open(os.path.join(ROOT, "README.md")).read()
    section = readme.split("### What lintian says", 1)[-1].split("\n## ", 1)[0]
    explained = set(re.findall(r"`([a-z0-9.+-]+)`", section))
    for line in output.splitlines():
        match = re.match(r"([EW]): (\S+): (\S+)", line)
        if not match:
            continue
        if match.group(1) == "E":
            fail("lintian: " + line)
        elif match.group(3) not in explained:
            fail("lintian warning not explained in the README: " + line)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    version = run(["dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian/changelog"), "-S", "Version"]).strip()
    packages = {name: Package(folder, name, version) for name in PACKAGES}
    for package in packages.values():
        if package.members:
            check_files(package)
            check_desktop_entries(package)
            check_polkit(package)
            check_unit_scripts(package)
            check_relations(package, version)
    check_units(packages)
    check_control(version)
    check_lintian(folder, version)
    if os.geteuid() != 0:
        print("SKIP: the maintainer scripts run as root in a private mount namespace; not root")
    elif packages["cantor"].members:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "maintainer_scripts.sh")
        result = subprocess.run(["unshare", "-m", "sh", script, packages["cantor"].path, SETTINGS_FILE, version])
        if result.returncode not in (0, 77):
            fail("the maintainer scripts of cantor did not do what the install step does (see above)")
    print(f"{len(failures)} failures" if failures else "the packages match the table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

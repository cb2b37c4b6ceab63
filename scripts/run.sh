#!/bin/sh
# The main job: installs what is missing, builds, then shows the whole service
# at work on a private emulated machine and a private settings folder: the
# saved values, a Cantor plugged in, the values the device holds after
# CantorCS restored them, an unplug and replug, and a Cantor that its driver
# does not hold being re-enumerated once; then the same CantorCS on the host
# machine over a simulated USB device and sound card. Every process started here is
# stopped at the end, also when the script is interrupted.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
live=no
for argument in "$@"; do
    case "$argument" in
        --live) live=yes ;;
        *) echo "usage: run.sh [--live]   (--live: also open the preferences host on your display)" >&2; exit 2 ;;
    esac
done
"$root/scripts/ensure-packages.sh"
echo "== Building (this takes a while the first time; the log is build-main-job.log)"
if ! "$root/scripts/build.sh" build > "$root/build-main-job.log" 2>&1; then
    tail -n 40 "$root/build-main-job.log" >&2
    echo "run.sh: the build failed; the whole log is $root/build-main-job.log" >&2
    exit 1
fi

emulator="$root/build/Emulator/Tool/cantor-emulator"
host="$root/build/Platform/PreferencePanes/cantor-preferences"
pane="$root/build/PreferencePane/CantorPane.prefPane"
service="$root/build/StartupItem/CantorCS"
defaults="$root/build/Tools/cantor-defaults/cantor-defaults"
story="$root/build/Tests/Emulator/HostMachine/host-machine-story"
for program in "$emulator" "$service" "$defaults" "$host" "$story"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program was not built; see the build output above" >&2
        exit 1
    fi
done

folder=$(mktemp -d /tmp/cantor-run.XXXXXX)
emulator_pid=""
service_pid=""
host_pid=""
cleanup() {
    status=$?
    trap - EXIT INT TERM
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -INT "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
        kill -INT "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    rm -rf "$folder"
    exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: stopping what was started."; exit 130' INT TERM

# Everything below talks to this private machine and settings folder only.
export CANTOR_EMULATOR_SOCKET="$folder/emulator.sock"
export CANTOR_FOLDER_ROOT="$folder/settings"

# Retries a check for up to five seconds.
wait_for() {
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -ge 100 ] && return 1
        sleep 0.05
    done
}
restored() { "$emulator" calls "$1" | grep -q " selector=1002 "; }
restores_everywhere() { "$emulator" calls | grep -c " selector=1002 " || true; }
more_restores_than() { [ "$(restores_everywhere)" -gt "$1" ]; }
reenumerations() { "$emulator" calls "$1" | grep -c " reenumerate " || true; }
show_device_values() {
    # "input-gain=N output-volume=N monitor-mix=N" in plain words.
    "$emulator" mixer "$1" | sed 's/input-gain=\([-0-9]*\) output-volume=\([-0-9]*\) monitor-mix=\([-0-9]*\)/   input gain \1, output volume \2, monitor mix \3/'
}

echo
echo "== Starting a private emulated machine (socket $CANTOR_EMULATOR_SOCKET)"
"$emulator" serve >"$folder/emulator.log" 2>&1 &
emulator_pid=$!
if ! wait_for test -S "$CANTOR_EMULATOR_SOCKET"; then
    echo "run.sh: the emulator did not start:" >&2
    cat "$folder/emulator.log" >&2
    exit 1
fi

echo
echo "== 1. The saved values (what the preference pane would have saved)"
"$defaults" write "Input Gain" -int 24
"$defaults" write "Output Volume" -int -160
"$defaults" write "Monitor Mix" -int -320
echo "   settings file: $("$defaults" path)"
"$defaults" read | sed 's/^/   /'

echo
echo "== 2. CantorCS starts and waits for Cantors (it handles nothing else)"
"$service" &
service_pid=$!
echo "   CantorCS is running as process $service_pid"

echo
echo "== 3. A Cantor is plugged in; its own driver is the primary driver"
cantor=$("$emulator" plug)
if ! wait_for restored "$cantor"; then
    echo "run.sh: CantorCS did not restore the values into device $cantor" >&2
    exit 1
fi
echo "   CantorCS connected to the driver and wrote the saved values. The device now holds:"
show_device_values "$cantor"

echo
echo "== 4. The Cantor is unplugged and plugged in again"
"$emulator" unplug "$cantor"
cantor=$("$emulator" plug)
wait_for restored "$cantor" || { echo "run.sh: no restore after the replug" >&2; exit 1; }
echo "   Restored again at the new attach. The device now holds:"
show_device_values "$cantor"

echo
echo "== 5. A Cantor that its driver does not hold (another driver is bound to it)"
other=$("$emulator" plug --driver other)
if ! wait_for sh -c "\"$emulator\" calls $other | grep -q ' reenumerate '"; then
    echo "run.sh: CantorCS did not re-enumerate device $other" >&2
    exit 1
fi
echo "   CantorCS asked the USB stack to re-enumerate it, so that driver matching runs again:"
"$emulator" calls "$other" | grep -E " (device-open|reenumerate) " | sed 's/^[0-9]* /   /'
second=$("$emulator" plug --driver none)
# A primary Cantor plugged after it shows when CantorCS has handled both
# (attach reports are handled in order).
before=$(restores_everywhere)
marker=$("$emulator" plug)
wait_for more_restores_than "$before" || true
echo "   It came back still held by the other driver: re-enumerations $(reenumerations "$other") (at most one per run)."
echo "   A second such Cantor, plugged later in the same run: re-enumerations $(reenumerations "$second")."
"$emulator" unplug "$marker" >/dev/null

echo
echo "== 6. CantorCS is stopped with SIGINT (as the system does at shutdown)"
kill -INT "$service_pid"
if wait "$service_pid"; then
    echo "   CantorCS disconnected from the driver and exited with status 0."
else
    echo "   CantorCS exited with status $?" >&2
fi
service_pid=""

echo
echo "== 7. The settings pane in each driver state and its About tab, rendered offscreen"
pictures="$root/build/pane-pictures"
mkdir -p "$pictures"
for device in $("$emulator" devices | cut -d' ' -f1); do "$emulator" unplug "$device" >/dev/null; done
render() {
    # The host loads the pane, which connects, shows its state, and saves at quit.
    # A third argument names the tab to show (the Mixer tab otherwise).
    QT_QPA_PLATFORM=offscreen "$host" --no-standard-folders ${3:+--tab "$3"} --screenshot "$pictures/pane-$1.png" "$pane" \
        2>"$folder/host.log" ||
        { cat "$folder/host.log" >&2; echo "run.sh: the pane could not be rendered" >&2; exit 1; }
    echo "   $2: $pictures/pane-$1.png"
}
"$emulator" kext remove >/dev/null
render not-installed "the driver is not installed"
"$emulator" kext restore >/dev/null
render not-connected "the driver is installed, no Cantor is plugged in"
cantor=$("$emulator" plug --firmware 0x0125)
"$emulator" set "$cantor" input-gain=24 output-volume=-160 monitor-mix=-320
render connected "a Cantor is connected"
"$emulator" set "$cantor" rate=44100
render streaming "the Cantor streams at 44.1 kHz"
render about "the About tab: versions and links" About
echo "   The pictures stay in $pictures"

echo
echo "== 8. The same CantorCS on the host machine (udev and ALSA), over a simulated USB device and card"
"$story" || { echo "run.sh: the host machine's story failed" >&2; exit 1; }

if [ "$live" = yes ]; then
    echo
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "== 9. --live needs a display (DISPLAY or WAYLAND_DISPLAY); skipped"
    else
        echo "== 9. The preferences host, live: move the sliders, then close its window"
        echo "   (the device's values are printed here every second while it runs)"
        "$host" --no-standard-folders "$pane" &
        host_pid=$!
        while kill -0 "$host_pid" 2>/dev/null; do
            show_device_values "$cantor"
            sleep 1
        done
        wait "$host_pid" || true
        echo "   The device holds now:"
        show_device_values "$cantor"
    fi
fi
echo
echo "Done. Everything ran in $folder, which is removed now."

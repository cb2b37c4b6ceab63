#!/bin/sh
# The uninstall script installed for the helper tool's tests: reports who
# runs it and with what, and runs the pruning programs it was given.
echo "test-uninstall: uid=$(id -u) euid=$(id -u) gid=$(id -g)"
echo "test-uninstall: environment:"
env | sort | sed 's/^/  env /'
if [ -n "${PRUNE_MIDI:-}" ]; then "$PRUNE_MIDI"; fi
if [ -n "${PRUNE_LOGIN_ITEM:-}" ]; then "$PRUNE_LOGIN_ITEM"; fi
echo "test-uninstall: done"

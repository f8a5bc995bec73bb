#!/bin/sh
# with-keyring.sh COMMAND [ARGS...]: runs the command inside a private D-Bus
# session bus with its own gnome-keyring secret service, unlocked with a
# fixed throw-away password, in a throw-away HOME and XDG directories, so the user's own
# keyring is never seen or touched. The bus and the daemon end with the
# command; the command's exit status is returned.
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pl-keyring-XXXXXX")
# A daemon the bus started on demand can outlive the bus; whatever still
# runs with this scratch directory in its environment is ours to end.
cleanup() {
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] && continue
    if grep -qsaF "$scratch/" "$proc/environ"; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

# The bus and the services it starts write to a log of their own, not to the
# command's output: a daemon left running must not hold the caller's pipe
# open (the test runner waits for that pipe to close). The command gets the
# original output back through descriptors 3 and 4.
status=0
exec 3>&1 4>&2
dbus-run-session -- sh -c '
  # The password on standard input creates and unlocks the login
  # collection, which becomes the default one. (An empty one creates
  # nothing: the daemon would then ask through a prompter instead.)
  if ! printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 3>&- 4>&-; then
    echo "with-keyring.sh: gnome-keyring-daemon did not start" >&4
    exit 1
  fi
  exec "$@" 1>&3 2>&4 3>&- 4>&-
' with-keyring "$@" >"$scratch/bus.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then cat "$scratch/bus.log" >&2; fi
exit $status

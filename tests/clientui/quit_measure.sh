#!/usr/bin/env bash
# Measures from outside, as a user would see it, how soon "Quit Pellora"
# (Ctrl+Q) ends the pellora program while a connect waits on a far end that
# has taken the connection and never answers:
#   silent-gate  the session's gate (gatepeer silent)
#   silent-hub   the relay hub named by the tunnel ticket of the gate's
#                grant (gatepeer grant, a key enrolled in the software FIDO2
#                library's state file); the stand-in FreeRDP connects through
#                the tunnel and waits in its handshake with the hub
# It runs under its own Xvfb on private HOME, XDG and data directories with
# no keyring. The session is chosen and connected from the keyboard (Ctrl+1
# focuses the first tile, Ctrl+O is the menu's Connect), the password prompt
# is answered by typing; once the far end has the connection and one more
# second has passed, Ctrl+Q goes to the main window. Printed: the time from
# the quit until no window of the process is on the screen, and until the
# process has exited, its exit code, whether its log has a "left behind"
# line, and which of its files (logs aside) changed after the quit.
#   quit_measure.sh <pellora> <gatepeer> <libsoftfido2.so> <fakefreerdp>
#                   silent-gate|silent-hub [--check] [--shots <dir>]
# --check fails unless the windows are gone within 5 s of the quit and the
# program exits within 10 s, with code 0, no "left behind" line and no file
# written after the quit.
# --shots keeps screen pictures of the steps in <dir>.
# Needs xvfb-run and xdotool, and ImageMagick's import for --shots.
set -u
[ $# -ge 5 ] || { echo "usage: $0 <pellora> <gatepeer> <libsoftfido2.so> <fakefreerdp> silent-gate|silent-hub [--check] [--shots <dir>]"; exit 2; }
# A display of its own, always: the keys it sends must not reach a desktop.
[ -n "${PL_QUIT_MEASURE_XVFB:-}" ] ||
  PL_QUIT_MEASURE_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"

exe=$1 peer=$2 softfido2=$3 freerdp=$4 what=$5
shift 5
check='' shots=''
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --shots) shots=$2; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
  shift
done

tmp=$(mktemp -d)
log=$tmp/pellora.err
pid='' peerPid=''
fail() {
  echo "FAIL ($what): $*"
  shot failure
  for f in "$log" "$tmp/peer.out" "$tmp/peer.err"; do
    [ -s "$f" ] && { echo "--- ${f##*/}"; sed 's/^/  | /' "$f"; }
  done
  exit 1
}
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$peerPid" ] && kill "$peerPid" 2>/dev/null && wait "$peerPid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

command -v xdotool > /dev/null || fail "xdotool is missing (scripts/deps.sh installs it)"
[ -z "$shots" ] || command -v import > /dev/null || fail "--shots needs ImageMagick's import"
[ -z "$shots" ] || mkdir -p "$shots" || fail "cannot make $shots"
shotCount=0
# A picture of the whole screen as <dir>/<n>-<what>-<name>.png, with --shots.
shot() {
  [ -n "$shots" ] || return 0
  shotCount=$((shotCount + 1))
  import -window root "$shots/$shotCount-$what-$1.png" 2> /dev/null || echo "no picture for $1"
}

export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
export PELLORA_CONFIG_DIR=$tmp/data PELLORA_DEBUG=1 PELLORA_LANG=en
export PELLORA_LIBFIDO2=$softfido2 SOFTFIDO2_STATE=$tmp/fido2-state
export PELLORA_FREERDP=$tmp/freerdp/xfreerdp
export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# No session bus, so no keyring: the program asks for the password.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus
unset SOFTFIDO2_CONFIG SOFTFIDO2_LOG
mkdir -m 0700 "$HOME" "$XDG_RUNTIME_DIR" "$PELLORA_CONFIG_DIR" "$tmp/freerdp"

# Waits up to $1 seconds for the command after it to succeed, looking every
# 20 ms; false when it never did.
within() {
  local until=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "$until" ] || return 1
    sleep 0.02
  done
}
alive() { kill -0 "$pid" 2> /dev/null; }
# The process's windows on the screen (mapped and viewable), one id a line.
visible() { xdotool search --onlyvisible --pid "$pid" 2> /dev/null; }
none_visible() { [ -z "$(visible)" ]; }
gone() { ! alive; }
logged() { grep -q "$1" "$log"; }
logged_times() { [ "$(grep -c "$1" "$log")" -ge "$2" ]; }
peer_said() { grep -qx "$1" "$tmp/peer.out"; }
# Sends keys to a window after giving it the keyboard focus (there is no
# window manager to do it).
keys_to() {
  local window=$1
  shift
  timeout 10 xdotool windowfocus --sync "$window" && timeout 30 xdotool "$@"
}

case "$what" in
  silent-gate) peerMode=silent farEnd="gate connections 1" ;;
  silent-hub) peerMode=grant farEnd="hub connections 1" ;;
  *) echo "unknown case $what"; exit 2 ;;
esac

# The far end, and the session that leads to it.
"$peer" "$peerMode" "$tmp/peer.json" > "$tmp/peer.out" 2> "$tmp/peer.err" &
peerPid=$!
within 60 test -s "$tmp/peer.json" || fail "the peer wrote no description"
field() { sed -n "s/.*\"$1\":\\([0-9][0-9]*\\|\"[^\"]*\"\\).*/\\1/p" "$tmp/peer.json" | tr -d '"'; }
gatePort=$(field gatePort)
thumbprint=$(field thumbprint)
[ -n "$gatePort" ] && [ -n "$thumbprint" ] || fail "the description lacks the gate: $(cat "$tmp/peer.json")"
cat > "$PELLORA_CONFIG_DIR/sessions.json" << JSON
{
  "version": "1",
  "sessions": [
    {"id": "0123456789abcdef", "label": "Office desktop", "host": "127.0.0.1", "rdpPort": 3389,
     "username": "alice", "protocol": "rdp", "fidoRequired": true, "gateHost": "127.0.0.1",
     "gatePort": $gatePort, "gateThumbprint": "$thumbprint"}
  ]
}
JSON
# The stand-in FreeRDP connects to its /v: target (the tunnel's local port)
# and waits for its line to come back.
ln -s "$freerdp" "$PELLORA_FREERDP"
printf 'version=3.5.0\necho=1\nout=%s\n' "$tmp/freerdp.record" > "$PELLORA_FREERDP.conf"

"$exe" > "$log" 2>&1 &
pid=$!
within 90 logged "page request app.ready" || fail "the main page never became ready"
within 30 test -n "$(visible)" || fail "no window of the program on the screen"
main=$(xdotool search --onlyvisible --pid "$pid" --name '^Pellora$' | head -n1)
[ -n "$main" ] || fail "no main window named Pellora"
shot ready

# Ctrl+1 shows the first tab, which the page remembers (a settings.set
# request), and focuses its first tile, which selects it. Ctrl+O is the
# menu's Connect: a shortcut of the window, not of the page, so it waits for
# the page to have taken Ctrl+1 first.
tabsRemembered=$(grep -c "page request settings.set" "$log")
keys_to "$main" key --clearmodifiers ctrl+1 || fail "xdotool could not type"
within 30 logged_times "page request settings.set" $((tabsRemembered + 1)) || fail "Ctrl+1 did not reach the page"
keys_to "$main" key --clearmodifiers ctrl+o || fail "xdotool could not type"
within 30 logged "page request session.connect" || fail "Ctrl+O did not connect"
# The password prompt: a second window whose page has drawn itself.
within 60 logged_times "page request app.ready" 2 || fail "no password prompt"
prompt_shown() { prompt=$(visible | grep -vx "$main" | head -n1); [ -n "$prompt" ]; }
within 30 prompt_shown || fail "the password prompt is not on the screen"
shot prompt
keys_to "$prompt" type --delay 30 "p@ss w0rd" || fail "xdotool could not type"
keys_to "$prompt" key Return || fail "xdotool could not type"

within 60 peer_said "$farEnd" || fail "the far end never had the connection"
shot connecting
# The scenario's one wait: the flow has settled into its wait on the far end.
sleep 1
alive || fail "the program ended before the quit"
shot before-quit
# The program's files (its logs aside), to see that nothing is written
# after the quit.
data_files() { find "$PELLORA_CONFIG_DIR" -type f ! -name '*.log' -exec sha256sum {} + | sort; }
dataBefore=$(data_files)

# Timed from before the keys are sent: the times are never too short.
timeout 10 xdotool windowfocus --sync "$main" || fail "xdotool could not focus the main window"
quitAt=${EPOCHREALTIME//[!0-9]/}
timeout 30 xdotool key --clearmodifiers ctrl+q || fail "xdotool could not type"
windowsGoneMs=
within 60 none_visible && windowsGoneMs=$(((${EPOCHREALTIME//[!0-9]/} - quitAt) / 1000))
shot after-quit
exitMs=
within 60 gone && exitMs=$(((${EPOCHREALTIME//[!0-9]/} - quitAt) / 1000))
code=
if [ -n "$exitMs" ]; then
  wait "$pid"
  code=$?
  pid=
fi
written=none
[ "$(data_files)" = "$dataBefore" ] ||
  written=$(diff <(echo "$dataBefore") <(data_files) | sed -n 's/^[<>] [0-9a-f]*  //p' | sort -u | tr '\n' ' ')
leftBehind=no
logged "left behind" && leftBehind=yes
grep -q "left behind" "$PELLORA_CONFIG_DIR/pellora.log" 2> /dev/null && leftBehind=yes

in_ms() { [ -n "$1" ] && echo "$1 ms" || echo "not within 60 s"; }
echo "$what: windows gone $(in_ms "$windowsGoneMs") after the quit, exit $(in_ms "$exitMs") after it," \
  "exit code ${code:-none}, left behind: $leftBehind, files written after the quit: $written"
if [ -n "$check" ]; then
  [ -n "$windowsGoneMs" ] && [ "$windowsGoneMs" -le 5000 ] || fail "windows still on the screen 5 s after the quit"
  [ -n "$exitMs" ] && [ "$exitMs" -le 10000 ] || fail "the program had not ended 10 s after the quit"
  [ "$code" = 0 ] || fail "exit code $code"
  [ "$leftBehind" = no ] || fail "a worker was left behind"
  [ "$written" = none ] || fail "written after the quit: $written"
  echo "ok: $what"
fi

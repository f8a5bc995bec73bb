#!/usr/bin/env bash
# Runs the pellora program itself: without a display, and under Xvfb on a
# temporary data directory, where the main page must call "app.init" and
# "sessions.list" through the real bridge and come back with "app.ready"
# once it has drawn the session list.
#   pellora_program_test.sh <pellora> no-display|sessions|corrupt-sessions
set -u
exe=$1
what=$2

fail() { echo "FAIL: $*"; [ -f "${log:-}" ] && sed 's/^/  | /' "$log"; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run PELLORA_CONFIG_DIR=$tmp/data
export PELLORA_LIBFIDO2=/nonexistent/libfido2.so.1 PELLORA_DEBUG=1 PELLORA_LANG=en
export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
mkdir -p -m 0700 "$HOME" "$XDG_RUNTIME_DIR" "$PELLORA_CONFIG_DIR"
log=$tmp/log

sessions_fixture() {
  cat > "$PELLORA_CONFIG_DIR/sessions.json" <<'JSON'
{
  "version": "1",
  "sessions": [
    {"id": "0123456789abcdef", "label": "Office desktop", "host": "10.0.0.5", "protocol": "rdp"},
    {"id": "fedcba9876543210", "label": "Build box", "host": "build.example", "protocol": "console"}
  ]
}
JSON
}

# Starts pellora on the display that xvfb-run gives this script and waits
# (at most 90 s) until the page reports that it has drawn the sessions.
run_until_ready() {
  "$exe" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 900); do
    grep -q "page request app.ready" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "pellora ended early"
    sleep 0.1
  done
  fail "the main page never became ready"
}

# The requests of the main page, in order: app.init, then sessions.list,
# then app.ready after the tiles are drawn.
check_page_requests() {
  order=$(grep -o "page request [a-z.]*" "$log" | awk '{print $3}' | tr '\n' ' ')
  case "$order" in
    "app.init sessions.list app.ready "*) ;;
    *) fail "unexpected request order: $order" ;;
  esac
}

case "$what" in
  no-display)
    env -u DISPLAY -u WAYLAND_DISPLAY "$exe" > "$log" 2>&1
    rc=$?
    [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
    head -n1 "$log" | grep -q "^pellora: ." || fail "no 'pellora: <error>' line"
    ;;
  sessions)
    [ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$exe" "$what"
    sessions_fixture
    run_until_ready
    check_page_requests
    ! grep -q "\[ERROR\]" "$log" || fail "an ERROR line"
    grep -q "sessions.list answered 2 sessions" "$log" || fail "the fixture sessions were not listed"
    ;;
  corrupt-sessions)
    [ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$exe" "$what"
    printf '{"version": "1", "sessions": [' > "$PELLORA_CONFIG_DIR/sessions.json"
    run_until_ready
    check_page_requests
    [ "$(grep -c "\[ERROR\]" "$log")" = 1 ] || fail "expected exactly one ERROR line"
    grep "\[ERROR\]" "$log" | grep -q "sessions" || fail "the ERROR line does not name the sessions"
    # Kept as it was until a save sets it aside; never overwritten.
    kept=$(ls "$PELLORA_CONFIG_DIR"/sessions.json.corrupt-* 2>/dev/null | head -n1)
    [ -n "$kept" ] || kept=$PELLORA_CONFIG_DIR/sessions.json
    [ "$(cat "$kept")" = '{"version": "1", "sessions": [' ] || fail "the damaged text was not kept"
    ;;
  *)
    fail "unknown case $what"
    ;;
esac
echo "ok: $what"

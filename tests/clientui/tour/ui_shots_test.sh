#!/usr/bin/env bash
# Runs "pellora --ui-shots DIR" under Xvfb on a fixture data directory.
#   ui_shots_test.sh <pellora> <tour_tool> <web-extensions dir> <keep dir>
#                    tour|tour-ru-dark|missing-dir|ignoring-page
# tour, tour-ru-dark: exit 0, "ui-shots: done", ten pictures saved, each a
#   readable PNG that is not of one colour; the data directory unchanged (the
#   lock is passed by without a dialog, or the tour could not end). The
#   pictures are copied to <keep dir>/<case>.
# missing-dir: ten FAILED lines, "ui-shots: done", exit 0.
# ignoring-page: a main page that never answers commands: every command row
#   logs "- no window", the three tab pictures are saved, exit 0.
set -u
exe=$1
tool=$2
extensions=$3
keep=$4
what=$5

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

fail() { echo "FAIL: $*"; [ -f "${log:-}" ] && sed 's/^/  | /' "$log"; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run PELLORA_CONFIG_DIR=$tmp/data
export PELLORA_LIBFIDO2=/nonexistent/libfido2.so.1 PELLORA_DEBUG=1 PELLORA_LANG=en LANG=C.UTF-8
export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 0700 "$HOME" "$XDG_RUNTIME_DIR" "$PELLORA_CONFIG_DIR"
log=$tmp/log
shots=$tmp/shots

env -u DISPLAY "$tool" fixture "$PELLORA_CONFIG_DIR" || fail "no fixture"
[ -f "$PELLORA_CONFIG_DIR/applock.json" ] || fail "the fixture has no lock"

program=$exe
case "$what" in
  tour) mkdir "$shots" ;;
  tour-ru-dark)
    mkdir "$shots"
    printf '{\n  "language": "ru"\n}\n' > "$PELLORA_CONFIG_DIR/settings.json"
    export GTK_THEME=Adwaita:dark
    ;;
  missing-dir) ;;
  ignoring-page)
    mkdir "$shots"
    # An installed layout whose main page reports ready and then ignores
    # every event.
    prefix=$tmp/prefix
    mkdir -p "$prefix/bin" "$prefix/lib/pellora/web-extensions" "$prefix/share/pellora/clientui"
    cp "$exe" "$prefix/bin/pellora"
    cp "$extensions"/*.so "$prefix/lib/pellora/web-extensions/"
    cat > "$prefix/share/pellora/clientui/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>deaf</title></head>
<body style="background:#ffffff;margin:0"><h1 style="color:#a02020">This page ignores commands</h1>
<div style="width:400px;height:200px;background:#2050c0"></div>
<script src="deaf.js"></script></body></html>
HTML
    cat > "$prefix/share/pellora/clientui/deaf.js" <<'JS'
let id = 0;
function call(m) { window.chrome.webview.postMessage({ id: ++id, m: m, p: null }); }
call("app.init");
call("app.ready");
JS
    program=$prefix/bin/pellora
    ;;
  *) fail "unknown case $what" ;;
esac

sums() { (cd "$PELLORA_CONFIG_DIR" && sha256sum sessions.json tessant.json applock.json thumbs/*); }
before=$(sums)

"$program" --ui-shots "$shots" > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 2400); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the tour did not end within 240 s"
wait "$pid"
rc=$?
pid=
[ "$rc" = 0 ] || fail "exit code $rc"
grep -q "ui-shots: done" "$log" || fail "no 'ui-shots: done'"
[ "$(sums)" = "$before" ] || fail "the tour changed the data directory"

case "$what" in
  tour|tour-ru-dark)
    [ "$(grep -c "ui-shots: .* saved" "$log")" = 10 ] || fail "not ten pictures saved"
    ! grep -q "FAILED\|no window" "$log" || fail "a picture failed"
    env -u DISPLAY "$tool" check "$shots" 10 || fail "the pictures are not right"
    rm -rf "${keep:?}/$what" && mkdir -p "$keep/$what" && cp "$shots"/*.png "$keep/$what/"
    ;;
  missing-dir)
    [ "$(grep -c "ui-shots: .* FAILED" "$log")" = 10 ] || fail "not ten FAILED lines"
    ;;
  ignoring-page)
    [ "$(grep -c "ui-shots: .* - no window" "$log")" = 7 ] || fail "not seven rows without a window"
    [ "$(grep -c "ui-shots: .* saved" "$log")" = 3 ] || fail "not three tab pictures"
    ;;
esac
echo "ok: $what"

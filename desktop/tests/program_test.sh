#!/usr/bin/env bash
# The whole program under a private X server and session bus (run through with_display): the
# window's size and limits, the embedded frontend on screen, sign-in links from a second launch and
# through the installed desktop entry, a refused link target, and the two ways out (SIGTERM,
# Ctrl+Q), each ending with status 0.
set -euo pipefail
bin="${VRELL_BIN_DIR:?}/quellan-desktop"
src="${VRELL_SOURCE_DIR:?}"
artifacts="${VRELL_BINARY_DIR:?}/test-artifacts"
mkdir -p "$artifacts"
work="$QUELLAN_TEST_WORK"

fail() { echo "FAIL: $*" >&2; [ -f "$work/first.err" ] && sed 's/^/first instance: /' "$work/first.err" >&2; exit 1; }
wait_exit() {
  local pid=$1 status=0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end"
  wait "$pid" || status=$?
  exit_status=$status
}
pixel() { convert "$artifacts/desktop_window.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:; }

wait_window() {
  for _ in $(seq 1 600); do
    win=$(xdotool search --name '^Quellan$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && return 0
    sleep 0.1
  done
  fail "no window titled Quellan"
}

"$bin" 'quellan://auth#token=first' 2>"$work/first.err" &
first=$!
wait_window
[ -n "$win" ] || fail "no window titled Quellan"
info=$(xwininfo -id "$win")
grep -q 'Width: 1280' <<<"$info" || fail "width: $info"
grep -q 'Height: 800' <<<"$info" || fail "height: $info"
xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 940 by 600' || fail "minimum size: $(xprop -id "$win" WM_NORMAL_HINTS)"

# The frontend paints its ground over the whole window: one colour at two far corners, neither an
# unpainted window's black nor an empty web view's white (the ground follows the appearance).
x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
painted() {
  local a b
  a=$(pixel $((x + 20)) $((y + 780)))
  b=$(pixel $((x + 1260)) $((y + 60)))
  [ "$a" = "$b" ] && [ "$a" != "0,0,0" ] && [ "$a" != "255,255,255" ]
}
for _ in $(seq 1 300); do
  import -window root "$artifacts/desktop_window.png"
  painted && break
  sleep 0.1
done
painted || fail "frontend ground: $(pixel $((x + 20)) $((y + 780))) and $(pixel $((x + 1260)) $((y + 60)))"

# A second launch hands its link to the first instance and ends at once with 0.
"$bin" 'quellan://auth#token=a%2Bb' || fail "second launch ended with $?"

# The installed desktop entry routes the scheme to the program.
mkdir -p "$XDG_DATA_HOME/applications"
sed "s|^Exec=quellan-desktop|Exec=$bin|" "$src/desktop/quellan-desktop.desktop" \
  > "$XDG_DATA_HOME/applications/quellan-desktop.desktop"
printf '[Default Applications]\nx-scheme-handler/quellan=quellan-desktop.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
gio open 'quellan://auth/#state=1&token=c%20d' || fail "gio open ended with $?"

# Another target of the scheme is refused by the running instance with one line.
"$bin" 'quellan://settings' || fail "settings link launch ended with $?"
for _ in $(seq 1 100); do
  grep -q 'quellan-desktop: rejected deep link with unexpected target' "$work/first.err" && break
  sleep 0.1
done
grep -q 'quellan-desktop: rejected deep link with unexpected target' "$work/first.err" || fail "no rejection line"

kill -TERM "$first"
wait_exit "$first"
[ "$exit_status" = 0 ] || fail "SIGTERM ended with $exit_status"

# Ctrl+Q from the menu's accelerator.
"$bin" 2>"$work/second.err" &
second=$!
wait_window
xdotool windowfocus --sync "$win" key --clearmodifiers ctrl+q
wait_exit "$second"
[ "$exit_status" = 0 ] || fail "Ctrl+Q ended with $exit_status"
echo "program test passed"

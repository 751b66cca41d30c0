#!/bin/bash
# Regenerates bridge/hot_text.ld: builds vrell-acp in Release without the list (callgrind places no
# code outside a section named .text), runs it under callgrind through the stdio relay harness
# (floods of 100 B, 1 KiB and 64 KiB frames, then echoed round trips) and lists the code sections
# it executed. Needs valgrind and ../shared/perf/stdio_bench.mjs (or STDIO_BENCH=path).
#   bench/stdio_layout/order_text.sh [build dir for the plain build, default build-layout]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-layout}
harness=${STDIO_BENCH:-$root/../shared/perf/stdio_bench.mjs}
command -v valgrind >/dev/null || { echo "order_text: valgrind is not installed" >&2; exit 1; }
[ -f "$harness" ] || { echo "order_text: no relay harness at $harness (set STDIO_BENCH)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRELL_HOT_TEXT=OFF >/dev/null
cmake --build "$build" --target vrell-acp >/dev/null
work=$(mktemp -d)
[ -n "${ORDER_TEXT_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# A copy, so that the build may relink meanwhile; the map matches it byte for byte.
cp "$build/bin/vrell-acp" "$work/vrell-acp"
cp "$build/vrell-acp.map" "$work/vrell-acp.map"
cat >"$work/relay" <<RELAY
#!/bin/bash
exec valgrind -q --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
  --callgrind-out-file=$work/cg.%p.out $work/vrell-acp "\$@"
RELAY
chmod +x "$work/relay"
BENCH_REPS=1 BENCH_SCALE=0.01 node "$harness" "cg=$work/relay --agent-command {CMD} --agent-arg {ARG}" 2>&1 | tee "$work/harness.log" | tail -1
# A run that timed out or failed saw only part of the code: keep the list as it is.
if grep -q "^!\|[1-9][0-9]* problem(s)" "$work/harness.log"; then echo "order_text: the harness run failed; nothing written" >&2; exit 1; fi
python3 "$root/bench/stdio_layout/hot_sections.py" "$work/vrell-acp" "$work/vrell-acp.map" "$root/bridge/hot_text.ld" "$work"/cg.*.out

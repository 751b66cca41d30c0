#!/bin/sh
# Clears what killed JACK servers of earlier test runs left behind. JACK's registry is machine-wide
# and holds eight servers; a server that was killed (SIGKILL, a test stopped on its timeout) keeps
# its slot and its 100 MB segment, so a few killed runs leave no server able to start. The JACK
# tests never run side by side (they share a ctest resource lock), so a test server still running
# now is an orphan, and with no server running everything JACK keeps in /dev/shm is stale.
pkill -TERM -f '^jackd --no-realtime -n quellan-' 2>/dev/null
for _ in $(seq 1 100); do
  pgrep -f '^jackd --no-realtime -n quellan-' >/dev/null 2>&1 || break
  sleep 0.05
done
pkill -KILL -f '^jackd --no-realtime -n quellan-' 2>/dev/null
if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
  rm -rf /dev/shm/jack-* /dev/shm/jack_* 2>/dev/null
fi
exit 0

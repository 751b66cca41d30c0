#!/bin/sh
# The agent of run.mjs: `agent.sh MODE FILE`, MODE one of idle, write, read, echo.
done='{"jsonrpc":"2.0","method":"done"}'
case "$1" in
  idle) echo "$done"; exec cat >/dev/null ;;
  write) cat "$2"; exec cat >/dev/null ;;
  read) head -n 1 >/dev/null; echo "$done"; exec cat >/dev/null ;;
  echo) exec cat ;;
esac

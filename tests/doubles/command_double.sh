#!/bin/sh
# Stands in for a program the daemon runs by fixed path (systemctl,
# augenrules, ausearch), bind-mounted over it in the daemon's mount
# namespace. It records each invocation and behaves as files in
# $ZAT_TEST_DOUBLE_DIR/control/<program>[/<first argument>]/ say:
#   hold    a FIFO: wait until the test opens it for writing and closes it
#   stdout  copied to standard output
#   stderr  copied to standard error
#   signal  end by this signal (e.g. TERM) instead of exiting
#   exit    exit status (default 0)
# Invocations go to $ZAT_TEST_DOUBLE_DIR/calls.jsonl, one JSON object a line:
# program, argv (after the program), the files behind fds 0-2, and cwd.
PATH=/usr/bin:/bin
export PATH

dir=${ZAT_TEST_DOUBLE_DIR:-}
if [ -z "$dir" ]; then
  echo "command double: ZAT_TEST_DOUBLE_DIR is not set" >&2
  exit 127
fi

name=${0##*/}
ctl="$dir/control/$name"
# A directory named after the first argument overrides, so that a test can
# make "stop" fail and "disable" succeed.
case "$1" in
  ''|.|..|*/*) ;;
  *) if [ -d "$ctl/$1" ]; then ctl="$ctl/$1"; fi ;;
esac

fd0=$(readlink /proc/$$/fd/0 2>/dev/null)
fd1=$(readlink /proc/$$/fd/1 2>/dev/null)
fd2=$(readlink /proc/$$/fd/2 2>/dev/null)

# One line per invocation, written with one append so that concurrent
# invocations do not interleave.
ZAT_DOUBLE_RECORD="$dir/calls.jsonl" awk '
  function esc(s,   out, i, c) {
    out = ""
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "\\") out = out "\\\\"
      else if (c == "\"") out = out "\\\""
      else if (c in ctrl) out = out ctrl[c]
      else out = out c
    }
    return "\"" out "\""
  }
  BEGIN {
    for (i = 1; i < 32; i++) ctrl[sprintf("%c", i)] = sprintf("\\u%04x", i)
    line = "{\"program\":" esc(ARGV[1]) ",\"stdin\":" esc(ARGV[2]) \
           ",\"stdout\":" esc(ARGV[3]) ",\"stderr\":" esc(ARGV[4]) \
           ",\"cwd\":" esc(ARGV[5]) ",\"argv\":["
    for (i = 6; i < ARGC; i++) line = line (i > 6 ? "," : "") esc(ARGV[i])
    printf "%s]}\n", line >> ENVIRON["ZAT_DOUBLE_RECORD"]
    exit 0
  }' "$name" "$fd0" "$fd1" "$fd2" "$PWD" "$@" </dev/null >/dev/null

if [ -p "$ctl/hold" ]; then
  cat "$ctl/hold" >/dev/null 2>&1
fi
if [ -f "$ctl/stdout" ]; then
  cat "$ctl/stdout"
fi
if [ -f "$ctl/stderr" ]; then
  cat "$ctl/stderr" >&2
fi
if [ -f "$ctl/signal" ]; then
  kill -s "$(cat "$ctl/signal")" $$
fi
if [ -f "$ctl/exit" ]; then
  exit "$(cat "$ctl/exit")"
fi
exit 0

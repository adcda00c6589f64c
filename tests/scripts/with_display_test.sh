#!/usr/bin/env bash
# scripts/with_display, as the test command uses it: without DISPLAY the
# command runs on a virtual display of its own, which is gone once the
# script ends, whether the command succeeds, fails or is interrupted; the
# command's status is the script's. With DISPLAY set nothing is started.
#   with_display_test.sh PATH_TO_WITH_DISPLAY
set -uo pipefail
WITH_DISPLAY=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Run by the command: notes whether DISPLAY names a display that accepts a
# client, and which Xvfb processes the script (the command's parent)
# started.
cat > "$work/probe.py" <<'EOF'
import os, socket, sys
script, traces = sys.argv[1:]
number = os.environ.get("DISPLAY", "")[1:]
if number:
    socket.socket(socket.AF_UNIX).connect("/tmp/.X11-unix/X" + number)
    open(traces + "/accepted", "w").write(number)
for p in filter(str.isdigit, os.listdir("/proc")):
    try:
        comm = open("/proc/%s/comm" % p).read().strip()
        ppid = open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[1]
    except OSError:
        continue
    if comm == "Xvfb" and ppid == script:
        open(traces + "/xvfb", "a").write(p + "\n")
EOF
traces="$work/traces"
# The command: the probe, then what the case adds.
command() { echo "python3 '$work/probe.py' \"\$PPID\" '$traces'; $1"; }

# The display of the run that left its traces is gone.
expect_display_gone() {
  local what=$1 pid
  [ -f "$traces/accepted" ] || fail "$what: the command had no display that accepted a client"
  [ -s "$traces/xvfb" ] || fail "$what: no Xvfb process found behind DISPLAY"
  for pid in $(cat "$traces/xvfb" 2>/dev/null); do
    if kill -0 "$pid" 2>/dev/null; then
      fail "$what: Xvfb (process $pid) is still running"
      kill "$pid" 2>/dev/null
    fi
  done
}

for c in "0 true" "3 exit 3"; do
  expected=${c%% *}
  rm -rf "$traces" && mkdir "$traces"
  env -u DISPLAY bash "$WITH_DISPLAY" sh -c "$(command "${c#* }")" >/dev/null 2>&1
  status=$?
  [ "$status" -eq "$expected" ] || fail "\"${c#* }\": exit status $status, not $expected"
  expect_display_gone "\"${c#* }\""
done

# Ctrl-C reaches the whole process group; Xvfb, started in the background,
# ignores it, so only the script can stop it. (With job control the run has
# a process group of its own, and SIGINT is not ignored in it.)
rm -rf "$traces" && mkdir "$traces"
set -m
env -u DISPLAY bash "$WITH_DISPLAY" sh -c "$(command "sleep 30")" >/dev/null 2>&1 &
leader=$!
set +m
for _ in $(seq 100); do
  [ -s "$traces/xvfb" ] && break
  sleep 0.1
done
kill -INT -- "-$leader" 2>/dev/null
wait "$leader"
status=$?
[ "$status" -ne 0 ] || fail "an interrupted command: exit status 0"
expect_display_gone "an interrupted command"

# A stop signal to the script alone (a runner stopping the test command)
# takes the display with it.
rm -rf "$traces" && mkdir "$traces"
env -u DISPLAY bash "$WITH_DISPLAY" sh -c "$(command "sleep 2")" >/dev/null 2>&1 &
script=$!
for _ in $(seq 100); do
  [ -s "$traces/xvfb" ] && break
  sleep 0.1
done
kill -TERM "$script" 2>/dev/null
wait "$script"
status=$?
[ "$status" -ne 0 ] || fail "a stopped script: exit status 0"
expect_display_gone "a stopped script"

# Clients that open and close the display in parallel, as the tests do,
# are all accepted: the server does not reset itself each time its last
# client leaves (a reset drops whoever connected meanwhile).
cat > "$work/connect.py" <<'EOF'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
refused = 0
for _ in range(150):
    d = x11.XOpenDisplay(None)
    if d:
        x11.XCloseDisplay(d)
    else:
        refused += 1
sys.exit(1 if refused else 0)
EOF
connect="python3 '$work/connect.py'"
env -u DISPLAY bash "$WITH_DISPLAY" sh -c "$connect & a=\$!; $connect & b=\$!; $connect & c=\$!; $connect;
  wait \$a && wait \$b && wait \$c" >/dev/null 2>&1 ||
  fail "clients connecting in parallel: some found no display"

seen=$(DISPLAY=:4242 bash "$WITH_DISPLAY" sh -c 'echo "$DISPLAY"' 2>&1)
[ "$seen" = ":4242" ] || fail "with DISPLAY set: the command saw \"$seen\", not :4242 alone"

[ "$failures" -eq 0 ] && echo "with_display: all checks passed"
exit $((failures > 0))

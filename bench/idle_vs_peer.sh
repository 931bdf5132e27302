#!/usr/bin/env bash
# What the idle agent costs the machine, beside a peer that does the same
# kind of work: parcellite, a clipboard manager, started on the same private
# desktop (Xvfb on a free display, with openbox) in the same run. Then the
# agent alone without a display. For each process, over the same window:
#   USS     private memory, Private_Clean + Private_Dirty of smaps_rollup (what
#           it alone holds, whatever else shares its libraries)
#   PSS     its proportional share of everything it maps
#   CPU     all its threads, from the scheduler's accounting (schedstat)
#   wake-ups  voluntary + involuntary context switches of all its threads, a second
# and the agent/parcellite ratios. Both get a home of their own and one private
# session bus with no tray host; the agent's is past onboarding, so no browser
# opens. Every process started here is ended by its pid.
#   BUILD_DIR  build folder (default: build)
#   CORVANE_BENCH_IDLE_SECS  the measured window (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${BUILD_DIR:-build}")
agent=$build/src/corvane-agent
secs=${CORVANE_BENCH_IDLE_SECS:-60}
[ -x "$agent" ] || { echo "no agent at $agent: build it first" >&2; exit 1; }

# The peer, installed here only: nothing else needs it.
if ! command -v parcellite >/dev/null; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends parcellite >/dev/null
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A bus without service activation, so nothing starts behind our back.
cat >"$tmp/bus.conf" <<EOF
<busconfig><type>session</type><listen>unix:path=$tmp/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
dbus-daemon --nofork --config-file="$tmp/bus.conf" &
pids+=($!)
bus="unix:path=$tmp/bus"
for _ in $(seq 100); do [ -S "$tmp/bus" ] && break; sleep 0.05; done

# A home past onboarding, with the folders the agent watches.
make_home() {
  mkdir -p "$1/Documents" "$1/Desktop"
  mkdir -p -m 700 "$1/.local" "$1/.local/share" "$1/.local/share/Corvane"
  echo 1 >"$1/.local/share/Corvane/.onboarded"
}

# The agent with its input held open (the console tray reads it), its
# output in files. $1: name, then the environment's extra variables.
start_agent() {
  local name=$1
  shift
  make_home "$tmp/$name"
  mkfifo "$tmp/$name.in"
  env -i PATH="$PATH" HOME="$tmp/$name" TZ=UTC LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$bus" "$@" \
    "$agent" <"$tmp/$name.in" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  exec {hold}>"$tmp/$name.in"  # until this script ends
  started=$!
}

cpu_ns() {  # all threads
  local sum=0 t ns
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" 2>/dev/null && sum=$((sum + ns))
  done
  echo "$sum"
}
switches() {  # all threads
  awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }' /proc/"$1"/task/*/status 2>/dev/null
}
rollup_kib() {  # the fields named, summed
  awk -v f="$2" 'BEGIN { split(f, w, ",") } { for (i in w) if ($1 == w[i] ":") n += $2 } END { print n + 0 }' \
    /proc/"$1"/smaps_rollup
}

# Idle: two seconds in a row under 1% of a core, after start-up.
wait_idle() {
  local quiet=0 a b
  sleep 2
  for _ in $(seq 60); do
    a=$(cpu_ns "$1")
    sleep 1
    b=$(cpu_ns "$1")
    if ((b - a < 10000000)); then quiet=$((quiet + 1)); else quiet=0; fi
    ((quiet >= 2)) && return 0
  done
  echo "pid $1 never went idle" >&2
}

# Measures the pids over one window; prints "uss pss cpu% wakeups/s" each.
measure() {
  local -A cpu0 sw0
  local p
  for p in "$@"; do cpu0[$p]=$(cpu_ns "$p"); sw0[$p]=$(switches "$p"); done
  sleep "$secs"
  for p in "$@"; do
    kill -0 "$p" 2>/dev/null || { echo "pid $p ended during the window" >&2; exit 1; }
    local cpu sw
    cpu=$(cpu_ns "$p")
    sw=$(switches "$p")
    echo "$(rollup_kib "$p" Private_Clean,Private_Dirty) $(rollup_kib "$p" Pss)" \
      "$(awk -v d=$((cpu - cpu0[$p])) -v s="$secs" 'BEGIN { printf "%.4f", d / s / 1e7 }')" \
      "$(awk -v d=$((sw - sw0[$p])) -v s="$secs" 'BEGIN { printf "%.2f", d / s }')"
  done
}

row() {  # name uss pss cpu wakeups
  awk -v n="$1" -v u="$2" -v p="$3" -v c="$4" -v w="$5" \
    'BEGIN { printf "%-26s %9.2f %9.2f %10.3f %10.2f\n", n, u / 1024, p / 1024, c, w }'
}
ratio() {
  awk -v n="$1" -v u="$2" -v p="$3" -v c="$4" -v w="$5" -v U="$6" -v P="$7" -v C="$8" -v W="$9" \
    'function r(a, b) { return b > 0 ? a / b : 0 }
     BEGIN { printf "%-26s %8.2fx %8.2fx %9.2fx %9.2fx\n", n, r(u, U), r(p, P), r(c, C), r(w, W) }'
}

# On the desktop: the agent and parcellite side by side.
mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/displayfd" 2>"$tmp/xvfb.log" &
pids+=($!)
read -r display <"$tmp/displayfd"
DISPLAY=":$display" openbox >"$tmp/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  DISPLAY=":$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
  sleep 0.05
done

start_agent agent-x11 DISPLAY=":$display"
agent_x11=$started
make_home "$tmp/parcellite"
env -i PATH="$PATH" HOME="$tmp/parcellite" TZ=UTC LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$bus" \
  DISPLAY=":$display" NO_AT_BRIDGE=1 parcellite >"$tmp/parcellite.log" 2>&1 &
pids+=($!)
peer=$!
wait_idle "$agent_x11"
wait_idle "$peer"
grep -q "paste observer: enabled" "$tmp/agent-x11.err" || {
  echo "the agent did not capture pastes on :$display:" >&2
  cat "$tmp/agent-x11.err" >&2
  exit 1
}
on_x11=$(measure "$agent_x11" "$peer")
{ read -r au ap ac aw; read -r pu pp pc pw; } <<<"$on_x11"

# Without a display: the agent alone.
start_agent agent-headless
agent_headless=$started
wait_idle "$agent_headless"
headless=$(measure "$agent_headless")
read -r hu hp hc hw <<<"$headless"

echo "idle over ${secs} s, $(basename "$agent") of $build"
printf "%-26s %9s %9s %10s %10s\n" "" "USS MiB" "PSS MiB" "CPU %" "wake-ups/s"
row "agent on Xvfb + openbox" "$au" "$ap" "$ac" "$aw"
row "parcellite, same display" "$pu" "$pp" "$pc" "$pw"
row "agent without a display" "$hu" "$hp" "$hc" "$hw"
printf "%-26s %9s %9s %10s %10s\n" "agent / parcellite" "USS" "PSS" "CPU" "wake-ups"
ratio "on the display" "$au" "$ap" "$ac" "$aw" "$pu" "$pp" "$pc" "$pw"
ratio "without a display" "$hu" "$hp" "$hc" "$hw" "$pu" "$pp" "$pc" "$pw"

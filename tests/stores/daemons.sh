# shellcheck shell=bash
# Helpers for the scripts that start the test peers (rgw.sh, nats.sh): daemons recorded by their
# PIDs, checked before they are signalled, and free loopback ports. Sourced; PROG names the caller.

log() { echo "$PROG: $*" >&2; }

# Print the last lines of each named file that exists, to show why a step failed.
show_tail() {
    local f
    for f in "$@"; do
        [[ -s $f ]] || continue
        echo "---- last lines of $f ----" >&2
        tail -n 25 "$f" >&2
    done
}

# True if PID is alive and is the program EXPECTED started with this peer's config file CONF.
# Guards against signalling an unrelated process that reused a stale PID.
pid_is_ours() {
    local pid=$1 expected=$2 conf=$3 args=() arg found=0
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    [[ -r /proc/$pid/cmdline ]] || return 1
    mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || return 1
    # A zombie has an empty command line: it has exited.
    ((${#args[@]} > 0)) || return 1
    [[ ${args[0]##*/} == "$expected" ]] || return 1
    for arg in "${args[@]}"; do
        [[ $arg == "$conf" ]] && found=1
    done
    ((found))
}

# Send SIGNAL to the daemon PID (EXPECTED with config CONF) and wait up to TICKS × 50 ms for it
# to exit; false when it is still there.
signal_and_wait() {
    local signal=$1 ticks=$2 pid=$3 expected=$4 conf=$5 i
    kill "-$signal" "$pid" 2>/dev/null || true
    for ((i = 0; i < ticks; i++)); do
        pid_is_ours "$pid" "$expected" "$conf" || return 0
        sleep 0.05
    done
    ! pid_is_ours "$pid" "$expected" "$conf"
}

# Signal one daemon by its pid file and wait for it to exit: SIGTERM, then SIGKILL after a bound.
stop_daemon() {
    local pidfile=$1 expected=$2 conf=$3 pid
    [[ -f $pidfile ]] || return 0
    pid=$(<"$pidfile") || pid=
    pid=${pid//[[:space:]]/}
    if pid_is_ours "$pid" "$expected" "$conf"; then
        if ! signal_and_wait TERM 200 "$pid" "$expected" "$conf"; then
            log "$expected (pid $pid) did not exit within 10 s of SIGTERM; sending SIGKILL"
            if ! signal_and_wait KILL 100 "$pid" "$expected" "$conf"; then
                log "$expected (pid $pid) survived SIGKILL"
                return 1
            fi
        fi
    fi
    rm -f "$pidfile"
}

# Print COUNT distinct loopback TCP ports that can be bound now, chosen at random below the
# kernel's ephemeral range and outside the range AVOID_MIN..AVOID_MAX (0 0: none). Random choice
# keeps concurrent starts apart; a collision that still happens is caught when a daemon fails to
# bind and retried.
pick_ports() {
    python3 - "$1" "${2:-0}" "${3:-0}" <<'PY'
import random, socket, sys

count, avoid_min, avoid_max = (int(a) for a in sys.argv[1:4])
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        eph_lo = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    eph_lo = 32768
lo, hi = 20000, eph_lo - 1
if hi - lo < 1000:
    lo, hi = 10000, 65000
chosen = []
for _ in range(5000):
    p = random.randint(lo, hi)
    if avoid_min <= p <= avoid_max or p in chosen:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    chosen.append(p)
    if len(chosen) == count:
        print(" ".join(map(str, chosen)))
        sys.exit(0)
sys.exit("no free loopback ports found")
PY
}

# Wait until a daemon has written its pid file and is running; fails as soon as it has died.
wait_pidfile() {
    local pidfile=$1 expected=$2 conf=$3 i pid
    for ((i = 0; i < 200; i++)); do
        if [[ -s $pidfile ]]; then
            pid=$(<"$pidfile")
            pid_is_ours "$pid" "$expected" "$conf" && return 0
            [[ -e /proc/$pid ]] || return 1
        fi
        sleep 0.05
    done
    return 1
}

# True if process PID holds the socket listening on 127.0.0.1:PORT, so that an answer on the
# port is known to come from it and not from another program that took the port first.
pid_listens() {
    local pid=$1 port=$2 hexport local_addr state inode fd
    local -A inodes=()
    printf -v hexport '%04X' "$port"
    # Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    while read -r _ local_addr _ state _ _ _ _ _ inode _; do
        [[ $state == 0A && $local_addr == "0100007F:$hexport" ]] && inodes[$inode]=1
    done </proc/net/tcp
    ((${#inodes[@]} > 0)) || return 1
    for fd in "/proc/$pid/fd/"*; do
        inode=$(readlink "$fd" 2>/dev/null) || continue
        [[ $inode =~ ^socket:\[([0-9]+)\]$ ]] || continue
        [[ -n ${inodes[${BASH_REMATCH[1]}]:-} ]] && return 0
    done
    return 1
}

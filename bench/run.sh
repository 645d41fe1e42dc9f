#!/usr/bin/env bash
# Benchmark of sealrelay against its floor and against a by-hand script, side by side: builds the
# service in Release mode, starts the target store (a throwaway Ceph RGW) and makes a throwaway
# key; bench/lib/bench.js then starts the local store and runs every scenario in alternating
# rounds. The report (Markdown) goes to standard output, progress to standard error.
#
#   bench/run.sh [--quick | --smoke] [--rounds N] [--keep] [--rgw-as-is]
#
#   --quick      100 small objects, one round, 256 MiB large object, 1 GiB memory case (~2 min)
#   --smoke      10 small objects, one round, 4 MiB and 8 MiB large cases: checks that the
#                benchmark still runs; its figures mean nothing
#   --rounds N   rounds of each scenario (default 3; --quick: 1)
#   --keep       keep the working directory (logs, request records) and print its path
#   --rgw-as-is  leave Nagle's algorithm on in the gateway (see restart_gateway_without_nagle)
#
# The whole default run takes about 12 minutes on 15 cores and needs about 6 GiB of memory for
# the target store and 20 GiB of disk in /tmp. The test command runs only --smoke.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
readonly BUILD=$ROOT/build-bench
readonly MiB=$((1024 * 1024))

usage() {
    sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

log() { echo "run.sh: $*" >&2; }
die() {
    log "$*"
    exit 1
}

small=500 rounds=3 large_mib=1024 big_mib=4096 keep=0 rgw_as_is=0
args_text=$*
while (($#)); do
    case $1 in
    --quick) small=100 rounds=1 large_mib=256 big_mib=1024 ;;
    --smoke) small=10 rounds=1 large_mib=4 big_mib=8 ;;
    --rounds)
        if ! (($# >= 2)) || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then usage; fi
        rounds=$2
        shift
        ;;
    --keep) keep=1 ;;
    --rgw-as-is) rgw_as_is=1 ;;
    *) usage ;;
    esac
    shift
done

for tool in cmake gpg gpgconf curl node radosgw radosgw-admin; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh"
done
[[ -d $ROOT/tests/node_modules ]] || die "tests/node_modules is missing: run scripts/deps.sh"

WORK=$(mktemp -d /tmp/sealrelay-bench.XXXXXX)
readonly WORK
cleanup() {
    bash "$ROOT/tests/stores/rgw.sh" stop "$WORK/rgw" || true
    gpgconf --homedir "$WORK/keyring" --kill all 2>/dev/null || true
    if ((keep)); then
        log "working directory kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build() {
    log "building (Release) in $BUILD"
    if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSEALRELAY_TESTS=OFF &&
        cmake --build "$BUILD" -j "$(nproc)" --target sealrelay; } >"$WORK/build.log" 2>&1; then
        tail -n 30 "$WORK/build.log" >&2
        die "build failed"
    fi
}

# True if PID is the gateway started with the configuration CONF.
is_gateway() {
    local pid=$1 conf=$2
    [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "radosgw -c $conf "
}

# RGW's beast front end leaves Nagle's algorithm on unless told otherwise. An answer written in
# two pieces (headers, then an XML body: the initiate and complete calls of a multipart upload)
# then waits for the client's delayed acknowledgement, about 40 ms a call. The gateway is
# restarted with tcp_nodelay=1 so that the benchmark measures the store, not that stall.
restart_gateway_without_nagle() {
    local dir=$WORK/rgw conf pid endpoint i
    conf=$dir/ceph.conf
    grep -q '^rgw_frontends = .*tcp_nodelay' "$conf" && return 0
    pid=$(<"$dir/run/client.rgw.pid")
    is_gateway "$pid" "$conf" || die "no gateway at pid $pid"
    kill -TERM "$pid"
    for ((i = 0; i < 200; i++)); do
        is_gateway "$pid" "$conf" || break
        sleep 0.05
    done
    is_gateway "$pid" "$conf" && die "the gateway (pid $pid) did not stop"
    sed -i 's/^rgw_frontends = beast .*/& tcp_nodelay=1/' "$conf"
    radosgw -c "$conf" -n client.rgw >"$dir/log/rgw-restart.log" 2>&1
    endpoint=$(sed -n 's/^RGW_ENDPOINT=//p' "$dir/rgw.env")
    for ((i = 0; i < 300; i++)); do
        curl --noproxy '*' -s -o /dev/null -m 2 "http://$endpoint/" && return 0
        sleep 0.05
    done
    die "the gateway did not come back on $endpoint"
}

# A throwaway recipient key; only its public part is used.
make_key() {
    mkdir -m 700 "$WORK/keyring"
    GNUPGHOME=$WORK/keyring gpg --batch --quiet --passphrase '' \
        --quick-gen-key 'sealrelay bench <bench@sealrelay.invalid>' future-default default never \
        2>/dev/null
    GNUPGHOME=$WORK/keyring gpg --export >"$WORK/key.gpg"
    gpgconf --homedir "$WORK/keyring" --kill all
}

build
# The target holds at most the largest ciphertext at a time (the driver deletes and collects
# each one), plus headroom.
memstore=$(((big_mib + 2048) * MiB))
log "starting the target store (memstore $((memstore / MiB)) MiB)"
bash "$ROOT/tests/stores/rgw.sh" start "$WORK/rgw" --memstore-bytes "$memstore" >&2
((rgw_as_is)) || restart_gateway_without_nagle
make_key

trace=()
if command -v strace >/dev/null; then
    trace=(--trace-scratch)
else
    log "strace is not installed: the scratch-file figure of the breakdown is left out"
fi
node "$ROOT/bench/lib/bench.js" --work "$WORK" --bin "$BUILD/sealrelay" \
    --rgw "$WORK/rgw/rgw.json" --key "$WORK/key.gpg" --small "$small" --rounds "$rounds" \
    --large-mib "$large_mib" --big-mib "$big_mib" "${trace[@]}" \
    --command "bash bench/run.sh${args_text:+ $args_text}"

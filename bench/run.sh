#!/usr/bin/env bash
# Benchmark of sealrelay against its floor and against a by-hand script, side by side: builds the
# service in Release mode, starts two target stores (throwaway Ceph RGWs: the one the scenarios
# use, with Nagle's algorithm off in its front end, and one as tests/stores/rgw.sh starts it, with
# Nagle on) and makes a throwaway key; bench/lib/bench.js then starts the local store and runs
# every scenario in alternating rounds. The report (Markdown) goes to standard output, progress
# to standard error.
#
#   bench/run.sh [--quick | --smoke] [--large] [--rounds N] [--keep] [--scale-out | --rgw-local]
#                [--bin FILE]
#
#   --quick      100 small objects (50 at a distance), one round, 256 MiB large object, 1 GiB
#                memory case
#   --smoke      10 small objects (5 at a distance), one round, 4 MiB and 8 MiB large cases:
#                checks that the benchmark still runs; its figures mean nothing (the report
#                says so)
#   --large      only the large-object cases: on loopback and at RTT 40 ms, the largest object's
#                scratch file, the memory with objects in flight (about 12 minutes)
#   --rounds N   rounds of each scenario (default 3; --quick: 1)
#   --keep       keep the working directory (logs, request records) and print its path
#   --scale-out  only the scale-out case instead: 100 × 1 KiB (--smoke: 10) and 8 objects of
#                128 MiB (--smoke: 0.5 MiB) with one, two and three instances sharing one
#                JetStream consumer beside one on the listen stream; starts a NATS server too
#   --rgw-local  only the small case in flight on a local store that keeps up: 100 × 1 KiB
#                (--smoke: 10) with TARGET_TRANSFERS 8 and 32, on loopback and at RTT 40 ms,
#                a second RGW as the local store and the events from JetStream (a NATS server)
#   --bin FILE   time this sealrelay binary instead of building one (a before-and-after pair)
#
# The whole default run takes about 20 minutes on 15 cores and needs about 6 GiB of memory for
# the target store and 20 GiB of disk in /tmp. The test command runs only --smoke.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
readonly BUILD=$ROOT/build-bench
readonly MiB=$((1024 * 1024))

usage() {
    sed -n '9,28p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

log() { echo "run.sh: $*" >&2; }
die() {
    log "$*"
    exit 1
}

small=500 distant=100 rounds=3 large_mib=1024 big_mib=4096 keep=0 smoke=() large_only=()
scale_out=0 rgw_local=0 bin=
args_text=$*
while (($#)); do
    case $1 in
    --quick) small=100 distant=50 rounds=1 large_mib=256 big_mib=1024 ;;
    --smoke) small=10 distant=5 rounds=1 large_mib=4 big_mib=8 smoke=(--smoke) ;;
    --rounds)
        if ! (($# >= 2)) || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then usage; fi
        rounds=$2
        shift
        ;;
    --large) large_only=(--large-only) ;;
    --keep) keep=1 ;;
    --scale-out) scale_out=1 ;;
    --rgw-local) rgw_local=1 ;;
    --bin)
        if ! (($# >= 2)) || ! [[ -x $2 ]]; then usage; fi
        bin=$(realpath "$2")
        shift
        ;;
    *) usage ;;
    esac
    shift
done

# The scale-out case's objects: 8 of 128 MiB (a smoke run's large case is 8 MiB: 8 of 1 MiB).
((!scale_out)) || ((${#smoke[@]})) || small=100 large_mib=1024
((!scale_out || !rgw_local)) || usage
# The in-flight case's objects: 100 of 1 KiB, nothing large for the target to hold.
((!rgw_local)) || ((${#smoke[@]})) || small=100
((!rgw_local)) || big_mib=0

for tool in cmake gpg gpgconf curl node radosgw radosgw-admin nats-server; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh"
done
[[ -d $ROOT/tests/node_modules ]] || die "tests/node_modules is missing: run scripts/deps.sh"

WORK=$(mktemp -d /tmp/sealrelay-bench.XXXXXX)
readonly WORK
cleanup() {
    bash "$ROOT/tests/stores/rgw.sh" stop "$WORK/rgw" || true
    bash "$ROOT/tests/stores/rgw.sh" stop "$WORK/rgw-nagle" || true
    bash "$ROOT/tests/stores/rgw.sh" stop "$WORK/rgw-local" || true
    bash "$ROOT/tests/stores/nats.sh" stop "$WORK/nats" || true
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
    if [[ -n $bin ]]; then
        log "timing $bin, not building"
        return
    fi
    log "building (Release) in $BUILD"
    if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSEALRELAY_TESTS=OFF &&
        cmake --build "$BUILD" -j "$(nproc)" --target sealrelay; } >"$WORK/build.log" 2>&1; then
        tail -n 30 "$WORK/build.log" >&2
        die "build failed"
    fi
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
log "starting the target store (memstore $((memstore / MiB)) MiB, tcp_nodelay=1)"
bash "$ROOT/tests/stores/rgw.sh" start "$WORK/rgw" --memstore-bytes "$memstore" --tcp-nodelay >&2
make_key

if ((rgw_local)); then
    log "starting a second RGW as the local store (tcp_nodelay=1) and the message broker"
    bash "$ROOT/tests/stores/rgw.sh" start "$WORK/rgw-local" --tcp-nodelay >&2
    bash "$ROOT/tests/stores/nats.sh" start "$WORK/nats" >&2
    node "$ROOT/bench/lib/rgw-local-bench.js" --work "$WORK" --bin "${bin:-$BUILD/sealrelay}" \
        --rgw "$WORK/rgw/rgw.json" --rgw-local "$WORK/rgw-local/rgw.json" --key "$WORK/key.gpg" \
        --nats "$WORK/nats/nats.json" --small "$small" --rounds "$rounds" "${smoke[@]}" \
        --command "bash bench/run.sh${args_text:+ $args_text}"
    exit
fi

log "starting a second target store with Nagle's algorithm on"
bash "$ROOT/tests/stores/rgw.sh" start "$WORK/rgw-nagle" >&2

if ((scale_out)); then
    log "starting the message broker (NATS with JetStream)"
    bash "$ROOT/tests/stores/nats.sh" start "$WORK/nats" >&2
    driver_args=(--work "$WORK" --bin "${bin:-$BUILD/sealrelay}" --rgw "$WORK/rgw/rgw.json"
        --rgw-nagle "$WORK/rgw-nagle/rgw.json" --key "$WORK/key.gpg" --nats "$WORK/nats/nats.json"
        --small "$small" --rounds "$rounds" --large-mib "$large_mib" "${smoke[@]}"
        --command "bash bench/run.sh${args_text:+ $args_text}")
    node "$ROOT/bench/lib/scale-out-bench.js" "${driver_args[@]}"
    exit
fi

trace=()
if command -v strace >/dev/null; then
    trace=(--trace-scratch)
else
    log "strace is not installed: the scratch-file figure of the breakdown is left out"
fi
node "$ROOT/bench/lib/bench.js" --work "$WORK" --bin "${bin:-$BUILD/sealrelay}" \
    --rgw "$WORK/rgw/rgw.json" --rgw-nagle "$WORK/rgw-nagle/rgw.json" --key "$WORK/key.gpg" \
    --small "$small" --distant "$distant" --rounds "$rounds" \
    --large-mib "$large_mib" --big-mib "$big_mib" "${trace[@]}" "${smoke[@]}" "${large_only[@]}" \
    --command "bash bench/run.sh${args_text:+ $args_text}"

#!/usr/bin/env bash
# Runs the packaged unit under a real systemd: builds the .deb, boots a throwaway Debian root with
# systemd-nspawn -b on the host's network, installs the package there with dpkg -i, points it at
# test stores on the host's loopback (the local store and a Ceph RGW target) and checks, through
# systemctl and journalctl inside the container, what an operator meets: readiness and status,
# delivery, the journal, the graceful stop during a large object, the restart after a fatal
# stop, the key file's mode, gpg's compression setting, the pinned key, no refused system call
# (strace from the host), the live exposure, upgrade and removal.
#   usage: bash tests/package/live.sh BUILD_DIR
# The root file system is built with mmdebstrap once and kept as a tarball in
# $SEALRELAY_TEST_CACHE (default /var/cache/sealrelay-test). Without root or namespaces the test
# says so and is skipped.
set -euo pipefail

readonly MAX_EXPOSURE=2.0
readonly UNIT=sealrelay.service
readonly LOCAL_AK=liveaccess LOCAL_SK=live-secret-key-of-the-local-store
readonly BUCKET=live
readonly BIG_BYTES=$((64 * 1024 * 1024))

if (($# != 1)) || [[ ! -f $1/CPackConfig.cmake ]]; then
    echo "usage: $0 BUILD_DIR (a configured build directory of sealrelay)" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
TESTS=$(dirname "$HERE")
CACHE_DIR=${SEALRELAY_TEST_CACHE:-/var/cache/sealrelay-test}
readonly BUILD_DIR HERE TESTS CACHE_DIR

# shellcheck source=tests/package/lib.sh
source "$HERE/lib.sh"

skip() {
    echo "live unit test skipped: $*"
    exit 0
}
((EUID == 0)) || skip "systemd-nspawn needs root"
unshare --pid --mount --uts --ipc --net --fork true 2>/dev/null ||
    skip "this machine does not allow new namespaces"

WORK=$(mktemp -d /var/tmp/sealrelay-live.XXXXXX)
MACHINE=sealrelay-live-${WORK##*.}
readonly WORK MACHINE
started=$SECONDS
nspawn_pid='' leader='' store_pid='' strace_pid='' rgw_started=

log() { echo "live: $*"; }

# wait_for SECONDS WHAT COMMAND...: retries COMMAND every 0.2 s until it succeeds; false after
# SECONDS.
wait_for() {
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        if ((SECONDS >= deadline)); then
            log "gave up waiting for $what"
            return 1
        fi
        sleep 0.2
    done
}

# A process we started, stopped by its PID: SIGTERM, then SIGKILL after 20 s.
stop_pid() {
    local pid=$1
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_for 20 "process $pid to end" not_running "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
not_running() { ! kill -0 "$1" 2>/dev/null; }

cleanup() {
    stop_pid "$strace_pid"
    # SIGTERM makes nspawn shut the container's systemd down cleanly.
    stop_pid "$nspawn_pid"
    stop_pid "$store_pid"
    [[ ! -d $WORK/gnupg ]] || gpgconf --homedir "$WORK/gnupg" --kill gpg-agent 2>/dev/null || true
    [[ -z $rgw_started ]] || bash "$TESTS/stores/rgw.sh" stop "$WORK/rgw" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# The root file system

# The tarball's name carries a digest of what goes into it, so a new dependency of the package
# makes a new one; older ones are removed.
root_tarball() {
    local suite packages digest tarball
    suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
    packages=$({
        echo systemd dbus gnupg
        dpkg-deb -f "$DEB" Depends | tr ',' '\n' | awk '{ print $1 }'
    } | tr ' ' '\n' | sort -u | paste -sd, -)
    digest=$(printf '%s\n' "$suite" "$packages" | sha256sum | cut -c1-16)
    tarball=$CACHE_DIR/root-$suite-$digest.tar
    if [[ ! -f $tarball ]]; then
        log "building the root file system ($suite: $packages)" >&2
        mkdir -p "$CACHE_DIR"
        mmdebstrap --quiet --variant=apt --format=tar --include="$packages" "$suite" \
            "$tarball.part" || return 1
        find "$CACHE_DIR" -maxdepth 1 -name 'root-*.tar' ! -name "${tarball##*/}" -delete
        mv "$tarball.part" "$tarball"
    fi
    echo "$tarball"
}

# ---------------------------------------------------------------------------------------------
# The container

boot() {
    mkdir "$WORK/root"
    tar -C "$WORK/root" -xf "$1"
    # The host's systemd is not PID 1 here: nspawn registers nothing and stays in its own
    # cgroup. CAP_IPC_LOCK lets mlock through nspawn's own seccomp filter (gpg locks its secure
    # memory; the unit allows it).
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn --boot --directory="$WORK/root" \
        --machine="$MACHINE" --register=no --keep-unit --capability=CAP_IPC_LOCK \
        --console=read-only >"$WORK/nspawn.log" 2>&1 &
    nspawn_pid=$!
    wait_for 30 "the container's systemd" find_leader &&
        wait_for 30 "the container's manager socket" \
            test -S "/proc/$leader/root/run/systemd/private"
}

# The container's PID 1 is nspawn's child.
find_leader() {
    kill -0 "$nspawn_pid" 2>/dev/null || return 1
    leader=$(cat "/proc/$nspawn_pid/task/"*/children 2>/dev/null | awk '{ print $1; exit }')
    [[ -n $leader ]]
}

# inside COMMAND...: runs COMMAND in the container, in every namespace of its PID 1.
inside() {
    nsenter --target "$leader" --all "$@"
}

# dpkg in the container, its output kept in dpkg.log.
dpkg_inside() { inside dpkg "$@" >>"$WORK/dpkg.log" 2>&1; }
show() { inside systemctl show --property="$1" --value "$UNIT"; }
journal() { inside journalctl --unit="$UNIT" --output=cat --no-pager --quiet; }
journal_has() { journal | grep -qE -- "$1"; }
status_matches() { show StatusText | grep -qE -- "$1"; }

# The host's PID of the process that has PID $1 in the container.
host_pid() {
    local want=$1 ns status pid
    ns=$(readlink "/proc/$leader/ns/pid")
    for status in /proc/[0-9]*/status; do
        pid=${status#/proc/}
        pid=${pid%/status}
        [[ $(readlink "/proc/$pid/ns/pid" 2>/dev/null) == "$ns" ]] || continue
        if awk -v want="$want" '$1 == "NSpid:" && $NF == want { found = 1 } END { exit !found }' \
            "$status" 2>/dev/null; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# ---------------------------------------------------------------------------------------------
# The stores on the host's loopback

# The local store, on ports of its own.
start_local_store() {
    : >"$WORK/local-store.out"
    node "$TESTS/stores/local-store.js" --data "$WORK/local-data" --access-key "$LOCAL_AK" \
        --secret-key "$LOCAL_SK" --port 0 --admin-port 0 \
        >"$WORK/local-store.out" 2>"$WORK/local-store.err" &
    store_pid=$!
    wait_for 20 "the local store" grep -q 'listening on' "$WORK/local-store.out" || return 1
    LOCAL_ENDPOINT=$(sed -n 's/^local-store listening on //p' "$WORK/local-store.out")
    LOCAL_ADMIN=$(sed -n 's/^local-store admin on //p' "$WORK/local-store.out")
}

open_streams() { curl -sf "http://$LOCAL_ADMIN/open-streams"; }
listening() { (($(open_streams) > 0)); }

# curl signing for a store: s3 AK SK ARGS...
s3() {
    local ak=$1 sk=$2
    shift 2
    # curl sends no x-amz-content-sha256 header by itself; both stores want one.
    curl -sSf --noproxy '*' --aws-sigv4 "aws:amz:us-east-1:s3" -u "$ak:$sk" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
local_s3() { s3 "$LOCAL_AK" "$LOCAL_SK" "$@"; }
target_s3() { s3 "$RGW_ACCESS_KEY" "$RGW_SECRET_KEY" "$@"; }

# put_local KEY FILE: writes FILE as object KEY of the test bucket on the local store.
put_local() { local_s3 -o /dev/null -T "$2" "http://$LOCAL_ENDPOINT/$BUCKET/$1"; }
local_gone() {
    local status
    status=$(local_s3 -o /dev/null -w '%{http_code}' -I "http://$LOCAL_ENDPOINT/$BUCKET/$1" \
        2>/dev/null || true)
    [[ $status == 404 ]]
}

# delivered KEY FILE: KEY.gpg on the target decrypts to FILE's bytes and KEY is gone locally.
delivered() {
    target_s3 -o "$WORK/fetched.gpg" "http://$RGW_ENDPOINT/$BUCKET/$1.gpg" 2>/dev/null &&
        gpg --homedir "$WORK/gnupg" --batch --quiet --decrypt "$WORK/fetched.gpg" \
            >"$WORK/fetched" 2>/dev/null &&
        cmp -s "$WORK/fetched" "$2" && local_gone "$1"
}

# compressed KEY: the OpenPGP message KEY.gpg on the target holds a compressed packet.
compressed() {
    target_s3 -o "$WORK/fetched.gpg" "http://$RGW_ENDPOINT/$BUCKET/$1.gpg" &&
        gpg --homedir "$WORK/gnupg" --batch --list-packets "$WORK/fetched.gpg" 2>/dev/null |
        grep -q '^:compressed packet:'
}
not() { ! "$@"; }

make_key_pair() {
    mkdir -m 0700 "$WORK/gnupg"
    gpg --homedir "$WORK/gnupg" --batch --quiet --passphrase '' --quick-gen-key \
        'sealrelay live test <live@sealrelay.invalid>' future-default default never 2>/dev/null
    # The trust database checked once, quietly: otherwise the next gpg calls print that they
    # check it, or that it should be.
    gpg --homedir "$WORK/gnupg" --batch --quiet --check-trustdb
    gpg --homedir "$WORK/gnupg" --batch --export >"$WORK/recipient.gpg"
    FINGERPRINT=$(gpg --homedir "$WORK/gnupg" --batch --with-colons --fingerprint |
        awk -F: '$1 == "fpr" { print $10; exit }')
}

# write_env [FINGERPRINT]: the settings file, with the recipient key pinned to FINGERPRINT
# (default: the key on the target).
write_env() {
    install -m 0600 /dev/stdin "$WORK/root/etc/sealrelay/env" <<EOF
LOCAL_ENDPOINT=$LOCAL_ENDPOINT
LOCAL_ACCESS_KEY=$LOCAL_AK
LOCAL_SECRET_KEY=$LOCAL_SK
TARGET_ENDPOINT=$RGW_ENDPOINT
TARGET_ACCESS_KEY=$RGW_ACCESS_KEY
TARGET_SECRET_KEY=$RGW_SECRET_KEY
GPG_KEY_TARGET_BUCKET=keys
GPG_KEY_TARGET_NAME=recipient.gpg
GPG_KEY_FINGERPRINT=${1:-$FINGERPRINT}
EOF
}

# ---------------------------------------------------------------------------------------------
# The checks

check_install() {
    cp "$DEB" "$WORK/root/srv/"
    check "dpkg -i installs the package" dpkg_inside -i "/srv/${DEB##*/}"
    check "installing neither enables nor starts it" \
        test "$(inside systemctl is-enabled "$UNIT")/$(show ActiveState)" == disabled/inactive
}

# Small objects (one empty, one with a slash) while strace follows the service and its gpg.
check_delivery() {
    check "systemctl start sealrelay" inside systemctl start "$UNIT"
    # Type=notify: start returns once the service sent READY=1, after its listen request was
    # answered, so the stream is open already.
    check "READY=1 once the service listens" listening
    check "status before any object: $(show StatusText)" \
        test "$(show StatusText)" == "Waiting for events; no object moved yet"
    start_strace
    : >"$WORK/empty"
    echo "a short text" >"$WORK/short"
    head -c 300000 /dev/urandom >"$WORK/random"
    local key file
    for key in empty short dir/random; do
        file=$WORK/${key##*/}
        put_local "$key" "$file"
        check "object $key delivered, decrypts to its bytes, removed locally" \
            wait_for 30 "object $key" delivered "$key" "$file"
    done
    stop_pid "$strace_pid"
    strace_pid=
    local refused
    refused=$(grep -E '= -1 E(PERM|ACCES) |--- SIGSYS|killed by SIGSYS' "$WORK/strace" |
        head -n 5 || true)
    check "no EPERM, EACCES or SIGSYS in the service or gpg${refused:+: $refused}" \
        test -z "$refused" -a "$(grep -c 'execve("/usr/bin/gpg"' "$WORK/strace")" -ge 3
    check "status after three objects: $(show StatusText)" status_matches \
        '^Waiting for events; 3 objects moved, the last at [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}$'
    check "journal: initing..." journal_has '^initing\.\.\.$'
    check "journal: the event line" \
        journal_has "^bucket: $BUCKET name: dir/random size: 300000 user_meta: map\[.*\]$"
    check "journal: Successfully uploaded" journal_has '^Successfully uploaded bytes:  [0-9]+$'
    check "gpg compresses by default" compressed dir/random
    check "_key.gpg has mode 0600" \
        test "$(inside stat -c %a /var/lib/private/sealrelay/_key.gpg)" == 600
}

start_strace() {
    local main
    main=$(host_pid "$(show MainPID)") || return 0
    strace -f -qq -o "$WORK/strace" -p "$main" &
    strace_pid=$!
    # strace attaches before it writes its first line; the keep-alive blanks make one soon.
    wait_for 10 "strace to attach" test -s "$WORK/strace" || true
}

# systemctl stop during a large object: the object is finished first.
check_stop_during_object() {
    head -c "$BIG_BYTES" /dev/urandom >"$WORK/big"
    put_local big "$WORK/big"
    wait_for 30 "the large object's event" journal_has "^bucket: $BUCKET name: big " || true
    check "systemctl stop returns" inside systemctl stop "$UNIT"
    check "journal: the large object uploaded before Stopped on SIGTERM" \
        stopped_after_upload
    check "stop result success, exit status 0" \
        test "$(show Result)/$(show ExecMainStatus)" == success/0
    check "the large object delivered" delivered big "$WORK/big"
}

# The stop request (systemd's "Stopping" line) came before the upload finished.
stopped_after_upload() {
    journal | awk '
        /^Stopping / { stopping = NR }
        /^Successfully uploaded bytes:  [0-9]+$/ && stopping { uploaded = NR }
        /^Stopped on SIGTERM$/ && uploaded { stopped = 1 }
        END { exit !stopped }'
}

# A line in the listen stream that is no notification: a fatal stop, then Restart=on-failure
# (a stream that merely breaks off is asked for again, without a restart). gpg's compression is
# turned off as docs/debian.md tells operators to.
check_restart_after_fatal_stop() {
    echo "compress-algo none" >"$WORK/root/var/lib/private/sealrelay/gnupg/gpg.conf"
    # Started (READY=1): the listen request has been answered and its stream is open.
    inside systemctl start "$UNIT"
    wait_for 20 "the listen stream" listening || true
    curl -sf -X POST --data-binary $'no notification\n' "http://$LOCAL_ADMIN/inject" >/dev/null
    check "journal: a fatal stop line" wait_for 30 "the fatal stop" \
        journal_has '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
    # RestartSec=10s
    check "restarted by Restart=on-failure" wait_for 40 "the restart" restarted
    wait_for 20 "the listen stream" listening || true
    echo "after the restart" >"$WORK/again"
    put_local again "$WORK/again"
    check "object delivered after the restart" \
        wait_for 30 "object again" delivered again "$WORK/again"
    check "compress-algo none in the unit's gpg.conf is heeded" not compressed again
    check "status counts from the restart: $(show StatusText)" \
        status_matches '^Waiting for events; 1 object moved, the last at '
}

restarted() {
    [[ $(show NRestarts) -ge 1 && $(show ActiveState) == active ]]
}

# systemctl restart fails, with systemd's line on the failed job (held here, not printed).
restart_refused() {
    local output
    if output=$(inside systemctl restart "$UNIT" 2>&1); then
        return 1
    fi
    [[ $output == "Job for $UNIT failed because the control process exited with error code."* ]] ||
        {
            echo "$output" >&2
            return 1
        }
}

# With another key pinned, the start fails (the service ends before READY=1) and the journal
# names the key found; with the right one pinned again it starts.
check_pinned_key() {
    local other=0123456789ABCDEF0123456789ABCDEF01234567
    write_env "$other"
    check "systemctl restart fails with another key pinned" restart_refused
    check "journal: the pinned key's fatal stop" journal_has \
        "GPG_KEY_FINGERPRINT is $other, but the key file _key.gpg holds the key $FINGERPRINT\$"
    write_env
    check "systemctl restart with the right key pinned" inside systemctl restart "$UNIT"
}

check_security() {
    local output exposure
    output=$(inside systemd-analyze security --no-pager "$UNIT" 2>&1 || true)
    exposure=$(sed -n 's/.*Overall exposure level for sealrelay\.service: \([0-9.]*\).*/\1/p' \
        <<<"$output")
    check "live exposure ${exposure:-unknown} at most $MAX_EXPOSURE" \
        awk -v e="${exposure:-99}" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(e <= max) }'
}

# Installing the package again is an upgrade: a running service is restarted, the edited
# settings file stays. Removing it stops the service.
check_upgrade_and_removal() {
    local before
    before=$(show InvocationID)
    check "dpkg -i over the running service" dpkg_inside -i "/srv/${DEB##*/}"
    check "upgrade restarted the service" \
        test "$(show ActiveState)" == active -a "$(show InvocationID)" != "$before"
    check "upgrade kept /etc/sealrelay/env" grep -q "^TARGET_ENDPOINT=$RGW_ENDPOINT$" \
        "$WORK/root/etc/sealrelay/env"
    check "dpkg -r sealrelay" dpkg_inside -r sealrelay
    check "removal stopped the service" test "$(show ActiveState)" != active
}

# ---------------------------------------------------------------------------------------------

build_deb "$BUILD_DIR" "$WORK/out"
log "package: $DEB"
tarball=$(root_tarball) || {
    echo "FAIL: mmdebstrap could not build the root file system" >&2
    exit 1
}
boot "$tarball" || {
    tail -n 30 "$WORK/nspawn.log" >&2
    echo "FAIL: the container did not boot" >&2
    exit 1
}
log "container $MACHINE booted, PID 1 is $leader on the host ($((SECONDS - started)) s)"
inside systemctl is-system-running --wait >/dev/null || true

make_key_pair
rgw_started=1
bash "$TESTS/stores/rgw.sh" start "$WORK/rgw" >"$WORK/rgw.log" 2>&1 || {
    cat "$WORK/rgw.log" >&2
    echo "FAIL: RGW did not start" >&2
    exit 1
}
# shellcheck source=/dev/null
source "$WORK/rgw/rgw.env"
target_s3 -o /dev/null -X PUT "http://$RGW_ENDPOINT/keys"
target_s3 -o /dev/null -T "$WORK/recipient.gpg" "http://$RGW_ENDPOINT/keys/recipient.gpg"
mkdir "$WORK/local-data"
start_local_store
local_s3 -o /dev/null -X PUT "http://$LOCAL_ENDPOINT/$BUCKET"

check_install
write_env
check_delivery
check_stop_during_object
check_restart_after_fatal_stop
check_pinned_key
check_security
check_upgrade_and_removal

if ((failures)); then
    echo "---- journal of $UNIT ----"
    journal | tail -n 40 || true
fi
log "$((SECONDS - started)) s"
echo "live: $passes passed, $failures failed"
((failures == 0))

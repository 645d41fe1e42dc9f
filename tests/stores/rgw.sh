#!/usr/bin/env bash
# Throwaway single-node Ceph cluster (one monitor, one memstore OSD, no manager) with a RADOS
# Gateway on a loopback port: the S3 target store for integration tests and benchmarks.
#
#   rgw.sh start DIR [--memstore-bytes N] [--tcp-nodelay]
#   rgw.sh stop DIR
#
# --tcp-nodelay turns Nagle's algorithm off in the gateway's front end (tcp_nodelay=1), which
# leaves it on by default. With it on, an answer written in two pieces (headers, then a body)
# waits for the client's delayed acknowledgement unless the client acknowledges at once.
#
# Everything (config, data, logs, sockets, pid files) lives inside DIR, so several clusters can
# run side by side. "start" writes DIR/rgw.env (shell-sourceable) and DIR/rgw.json with the S3
# endpoint and the keys of two users, "owner" and "other". "stop" is idempotent.
set -euo pipefail

readonly PROG=${0##*/}
# The OSD binds its messengers in this range; the monitor and S3 ports are chosen outside it.
readonly OSD_PORT_MIN=6800
readonly OSD_PORT_MAX=7300
readonly DEFAULT_MEMSTORE_BYTES=$((2 * 1024 * 1024 * 1024))
readonly START_ATTEMPTS=4

# shellcheck source=tests/stores/daemons.sh
. "$(dirname "${BASH_SOURCE[0]}")/daemons.sh"

usage() {
    echo "usage: $PROG start DIR [--memstore-bytes N] [--tcp-nodelay]" >&2
    echo "       $PROG stop DIR" >&2
    exit 2
}

# ---------------------------------------------------------------------------------------------
# Processes

# Stop the cluster in DIR in reverse start order. radosgw hangs on shutdown if the monitor is
# already gone, so each daemon is stopped and waited for before the next one.
stop_cluster() {
    local dir=$1 conf rc=0
    conf=$dir/ceph.conf
    stop_daemon "$dir/run/client.rgw.pid" radosgw "$conf" || rc=1
    stop_daemon "$dir/run/osd.0.pid" ceph-osd "$conf" || rc=1
    stop_daemon "$dir/run/mon.a.pid" ceph-mon "$conf" || rc=1
    return "$rc"
}

# ---------------------------------------------------------------------------------------------
# Start-up helpers

# Print a random string of LEN characters from ALPHABET.
random_string() {
    python3 -c 'import secrets, sys; print("".join(secrets.choice(sys.argv[2]) for _ in range(int(sys.argv[1]))))' "$1" "$2"
}

write_conf() {
    local dir=$1 fsid=$2 mon_port=$3 s3_port=$4 memstore_bytes=$5 frontend_options=$6
    cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_port_min = $OSD_PORT_MIN
ms_bind_port_max = $OSD_PORT_MAX
# One pass over the ports, no 5 s sleeps: a lost race for a port is retried here on another one.
ms_bind_retry_count = 1
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
run_dir = $dir/run
admin_socket = $dir/run/\$name.asok
pid_file = $dir/run/\$name.pid
log_file = $dir/log/\$name.log
mon_cluster_log_file = $dir/log/cluster.log
crash_dir = $dir/crash
mon_data = $dir/\$name
osd_data = $dir/\$name
rgw_data = $dir/\$name
keyring = $dir/keyring
osd_objectstore = memstore
memstore_device_bytes = $memstore_bytes
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
paxos_propose_interval = 0.01
paxos_min_wait = 0.001
# The monitor's store is tiny; do not let a nearly full disk shut it down.
mon_data_avail_crit = 0

[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$s3_port$frontend_options
rgw_thread_pool_size = 32
rgw_enable_lc_threads = false
ms_mon_client_mode = crc
# A Host of "BUCKET.s3.amazonaws.com" names the bucket, so tests can address this gateway as
# Amazon S3 through a forward proxy. Other hosts, such as 127.0.0.1:PORT, stay path style.
rgw_dns_name = s3.amazonaws.com
EOF
}

# Wait until radosgw listens on PORT and answers HTTP there; fails as soon as it has died.
wait_http() {
    local port=$1 pid=$2 conf=$3 i code
    for ((i = 0; i < 300; i++)); do
        pid_is_ours "$pid" radosgw "$conf" || return 1
        if pid_listens "$pid" "$port"; then
            code=$(curl --noproxy '*' -s -o /dev/null -m 2 -w '%{http_code}' \
                "http://127.0.0.1:$port/" || true)
            [[ $code =~ ^[1-9][0-9][0-9]$ ]] && return 0
        fi
        sleep 0.05
    done
    return 1
}

# ---------------------------------------------------------------------------------------------
# start

START_DIR=
START_DONE=0

on_start_exit() {
    local rc=$?
    if ((!START_DONE)) && [[ -n $START_DIR ]]; then
        stop_cluster "$START_DIR" || true
        rm -f "$START_DIR/rgw.env" "$START_DIR/rgw.json"
        ((rc != 0)) || rc=1
    fi
    exit "$rc"
}

fail() {
    local msg=$1
    shift
    log "start failed: $msg"
    show_tail "$@"
    exit 1
}

cmd_start() {
    local dir=$1 memstore_bytes=$2 frontend_options=$3 conf fsid osd_uuid mon_port s3_port ports attempt osd_id
    local ceph_log admin_log

    mkdir -p "$dir" || fail "cannot create $dir"
    dir=$(cd "$dir" && pwd -P)
    if [[ -n $(ls -A "$dir") ]]; then
        log "$dir is not empty; give a fresh directory"
        exit 1
    fi
    START_DIR=$dir
    trap on_start_exit EXIT
    trap 'exit 130' INT TERM

    conf=$dir/ceph.conf
    ceph_log=$dir/log/ceph-cli.log
    admin_log=$dir/log/radosgw-admin.log
    mkdir -p "$dir/run" "$dir/log" "$dir/crash" "$dir/osd.0" "$dir/client.rgw"
    : >"$dir/keyring"
    fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
    osd_uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')

    # Monitor. Its port is fixed in the monmap, so a lost race for the port means a fresh mkfs
    # on another one.
    for ((attempt = 1; ; attempt++)); do
        ports=$(pick_ports 2 "$OSD_PORT_MIN" "$OSD_PORT_MAX") || fail "cannot pick free loopback ports"
        read -r mon_port s3_port <<<"$ports"
        write_conf "$dir" "$fsid" "$mon_port" "$s3_port" "$memstore_bytes" "$frontend_options"
        rm -rf "$dir/mon.a" "$dir/monmap"
        monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" \
            >"$dir/log/monmaptool.log" 2>&1 ||
            fail "monmaptool" "$dir/log/monmaptool.log"
        ceph-mon -c "$conf" -i a --mkfs --monmap "$dir/monmap" >"$dir/log/mon-mkfs.log" 2>&1 ||
            fail "ceph-mon --mkfs" "$dir/log/mon-mkfs.log" "$dir/log/mon.a.log"
        if ceph-mon -c "$conf" -i a >"$dir/log/mon-start.log" 2>&1 &&
            wait_pidfile "$dir/run/mon.a.pid" ceph-mon "$conf"; then
            break
        fi
        stop_daemon "$dir/run/mon.a.pid" ceph-mon "$conf" || true
        ((attempt < START_ATTEMPTS)) ||
            fail "ceph-mon did not start" "$dir/log/mon-start.log" "$dir/log/mon.a.log"
        log "ceph-mon did not start on port $mon_port; retrying on other ports"
    done

    # OSD: registered with the monitor, then formatted and started.
    osd_id=$(timeout 60 ceph -c "$conf" --connect-timeout 30 osd new "$osd_uuid" 2>>"$ceph_log") ||
        fail "ceph osd new" "$ceph_log" "$dir/log/mon.a.log"
    [[ $osd_id == 0 ]] || fail "ceph osd new gave id '$osd_id', expected 0" "$ceph_log"
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$dir/log/osd-mkfs.log" 2>&1 ||
        fail "ceph-osd --mkfs" "$dir/log/osd-mkfs.log" "$dir/log/osd.0.log"
    if ! ceph-osd -c "$conf" -i 0 >"$dir/log/osd-start.log" 2>&1 ||
        ! wait_pidfile "$dir/run/osd.0.pid" ceph-osd "$conf"; then
        fail "ceph-osd did not start" "$dir/log/osd-start.log" "$dir/log/osd.0.log"
    fi

    # Users. The first one also creates the zone and RGW's pools, which waits for the OSD.
    local owner_ak owner_sk other_ak other_sk
    owner_ak=$(random_string 20 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789)
    owner_sk=$(random_string 40 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)
    other_ak=$(random_string 20 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789)
    other_sk=$(random_string 40 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)
    local uid ak sk
    for uid in owner other; do
        if [[ $uid == owner ]]; then ak=$owner_ak sk=$owner_sk; else ak=$other_ak sk=$other_sk; fi
        timeout 120 radosgw-admin -c "$conf" user create --uid="$uid" --display-name="$uid" \
            --access-key="$ak" --secret-key="$sk" >>"$admin_log" 2>&1 ||
            fail "radosgw-admin user create --uid=$uid" "$admin_log" "$dir/log/osd.0.log"
    done

    # Gateway. A lost race for the S3 port shows as radosgw exiting; retry on another port.
    for ((attempt = 1; ; attempt++)); do
        if radosgw -c "$conf" -n client.rgw >"$dir/log/rgw-start.log" 2>&1 &&
            wait_pidfile "$dir/run/client.rgw.pid" radosgw "$conf" &&
            wait_http "$s3_port" "$(<"$dir/run/client.rgw.pid")" "$conf"; then
            break
        fi
        stop_daemon "$dir/run/client.rgw.pid" radosgw "$conf" || true
        ((attempt < START_ATTEMPTS)) ||
            fail "radosgw did not answer HTTP on 127.0.0.1:$s3_port" \
                "$dir/log/rgw-start.log" "$dir/log/client.rgw.log"
        log "radosgw did not start on port $s3_port; retrying on another port"
        ports=$(pick_ports 1 "$OSD_PORT_MIN" "$OSD_PORT_MAX") || fail "cannot pick a free loopback port"
        s3_port=$ports
        write_conf "$dir" "$fsid" "$mon_port" "$s3_port" "$memstore_bytes" "$frontend_options"
    done

    cat >"$dir/rgw.env.tmp" <<EOF
RGW_ENDPOINT=127.0.0.1:$s3_port
RGW_ACCESS_KEY=$owner_ak
RGW_SECRET_KEY=$owner_sk
RGW_OTHER_ACCESS_KEY=$other_ak
RGW_OTHER_SECRET_KEY=$other_sk
EOF
    cat >"$dir/rgw.json.tmp" <<EOF
{"endpoint":"127.0.0.1:$s3_port","accessKey":"$owner_ak","secretKey":"$owner_sk","otherAccessKey":"$other_ak","otherSecretKey":"$other_sk"}
EOF
    mv "$dir/rgw.env.tmp" "$dir/rgw.env"
    mv "$dir/rgw.json.tmp" "$dir/rgw.json"
    START_DONE=1
    echo "RGW at http://127.0.0.1:$s3_port (cluster in $dir)"
}

# ---------------------------------------------------------------------------------------------
# stop

cmd_stop() {
    local dir=$1
    # Nothing was ever started there.
    [[ -d $dir ]] || return 0
    dir=$(cd "$dir" && pwd -P)
    stop_cluster "$dir"
}

# ---------------------------------------------------------------------------------------------

main() {
    (($# >= 2)) || usage
    local cmd=$1 dir=$2
    shift 2
    [[ -n $dir ]] || usage
    case $cmd in
    start)
        local memstore_bytes=$DEFAULT_MEMSTORE_BYTES frontend_options=
        while (($# > 0)); do
            case $1 in
            --memstore-bytes)
                (($# >= 2)) || usage
                memstore_bytes=$2
                shift 2
                ;;
            --memstore-bytes=*)
                memstore_bytes=${1#*=}
                shift
                ;;
            --tcp-nodelay)
                frontend_options=' tcp_nodelay=1'
                shift
                ;;
            *) usage ;;
            esac
        done
        if [[ ! $memstore_bytes =~ ^[1-9][0-9]*$ ]]; then
            log "--memstore-bytes needs a positive number of bytes"
            exit 2
        fi
        cmd_start "$dir" "$memstore_bytes" "$frontend_options"
        ;;
    stop)
        (($# == 0)) || usage
        cmd_stop "$dir"
        ;;
    *) usage ;;
    esac
}

main "$@"

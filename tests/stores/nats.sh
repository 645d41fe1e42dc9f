#!/usr/bin/env bash
# Throwaway NATS server with JetStream on a loopback port: the message broker the local test
# store publishes its events to, for the tests and benchmarks of the JetStream event source.
#
#   nats.sh start DIR
#   nats.sh restart DIR
#   nats.sh stop DIR
#
# Everything (config, JetStream's file store, log, pid file) lives inside DIR, so several servers
# can run side by side. "start" writes DIR/nats.env (shell-sourceable) and DIR/nats.json with the
# server's URL, port, store directory and PID. "restart" stops the server and starts it again on
# the same port and store, so streams, consumers and their messages stay; it rewrites the PID in
# DIR/nats.json and DIR/nats.env. "stop" is idempotent.
set -euo pipefail

readonly PROG=${0##*/}
readonly START_ATTEMPTS=4
readonly RESTART_ATTEMPTS=40

# shellcheck source=tests/stores/daemons.sh
. "$(dirname "${BASH_SOURCE[0]}")/daemons.sh"

usage() {
    echo "usage: $PROG start|restart|stop DIR" >&2
    exit 2
}

fail() {
    local msg=$1
    shift
    log "$msg"
    show_tail "$@"
    exit 1
}

write_conf() {
    local dir=$1 port=$2
    cat >"$dir/nats.conf" <<EOF
listen: "127.0.0.1:$port"
server_name: "sealrelay-test-$port"
pid_file: "$dir/nats.pid"
log_file: "$dir/nats.log"
jetstream {
    store_dir: "$dir/jetstream"
}
EOF
}

# The port the config in DIR listens on.
conf_port() {
    local line
    line=$(grep -E '^listen: "127\.0\.0\.1:[0-9]+"$' "$1/nats.conf") || return 1
    line=${line##*:}
    echo "${line%\"}"
}

# True once the server PID listens on PORT and greets a client there with its INFO line. The
# server accepts clients only after JetStream is up.
answers() {
    local pid=$1 port=$2 greeting
    pid_listens "$pid" "$port" || return 1
    # shellcheck disable=SC2016 # $1 is expanded by the inner shell
    greeting=$(timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && head -c 5 <&3' _ "$port" \
        2>/dev/null) || true
    [[ $greeting == "INFO " ]]
}

# Start the server of the config in DIR and wait until it answers; fails as soon as it has died.
launch() {
    local dir=$1 port=$2 conf=$1/nats.conf pid i
    rm -f "$dir/nats.pid"
    setsid nats-server -c "$conf" </dev/null >>"$dir/nats-start.log" 2>&1 &
    wait_pidfile "$dir/nats.pid" nats-server "$conf" || return 1
    pid=$(<"$dir/nats.pid")
    for ((i = 0; i < 300; i++)); do
        pid_is_ours "$pid" nats-server "$conf" || return 1
        answers "$pid" "$port" && return 0
        sleep 0.05
    done
    return 1
}

write_records() {
    local dir=$1 port=$2 pid
    pid=$(<"$dir/nats.pid")
    cat >"$dir/nats.env.tmp" <<EOF
NATS_URL=nats://127.0.0.1:$port
NATS_PORT=$port
NATS_STORE_DIR=$dir/jetstream
NATS_PID=$pid
EOF
    cat >"$dir/nats.json.tmp" <<EOF
{"url":"nats://127.0.0.1:$port","port":$port,"storeDir":"$dir/jetstream","pid":$pid}
EOF
    mv "$dir/nats.env.tmp" "$dir/nats.env"
    mv "$dir/nats.json.tmp" "$dir/nats.json"
}

stop_server() {
    local dir=$1
    stop_daemon "$dir/nats.pid" nats-server "$dir/nats.conf"
}

cmd_start() {
    local dir=$1 port attempt
    mkdir -p "$dir" || fail "cannot create $dir"
    dir=$(cd "$dir" && pwd -P)
    if [[ -e $dir/nats.conf ]]; then
        log "$dir already holds a NATS server; use restart, or stop it and give a fresh directory"
        exit 1
    fi
    for ((attempt = 1; ; attempt++)); do
        port=$(pick_ports 1) || fail "cannot pick a free loopback port"
        write_conf "$dir" "$port"
        launch "$dir" "$port" && break
        stop_server "$dir" || true
        ((attempt < START_ATTEMPTS)) ||
            fail "nats-server did not answer on 127.0.0.1:$port" "$dir/nats-start.log" "$dir/nats.log"
        log "nats-server did not start on port $port; retrying on another port"
    done
    write_records "$dir" "$port"
    echo "NATS at nats://127.0.0.1:$port (JetStream store in $dir/jetstream)"
}

# The port stays, so clients reconnect to the same URL; another program may hold it for a moment
# after the old server let it go, hence the retries.
cmd_restart() {
    local dir=$1 port attempt
    [[ -f $dir/nats.conf ]] || fail "no NATS server was started in $dir"
    dir=$(cd "$dir" && pwd -P)
    port=$(conf_port "$dir") || fail "$dir/nats.conf names no loopback port"
    stop_server "$dir" || fail "the running nats-server did not stop"
    for ((attempt = 1; ; attempt++)); do
        launch "$dir" "$port" && break
        stop_server "$dir" || true
        ((attempt < RESTART_ATTEMPTS)) ||
            fail "nats-server did not answer again on 127.0.0.1:$port" "$dir/nats-start.log" "$dir/nats.log"
        sleep 0.25
    done
    write_records "$dir" "$port"
}

cmd_stop() {
    local dir=$1
    # Nothing was ever started there.
    [[ -d $dir ]] || return 0
    dir=$(cd "$dir" && pwd -P)
    stop_server "$dir"
}

main() {
    (($# == 2)) || usage
    local cmd=$1 dir=$2
    [[ -n $dir ]] || usage
    case $cmd in
    start) cmd_start "$dir" ;;
    restart) cmd_restart "$dir" ;;
    stop) cmd_stop "$dir" ;;
    *) usage ;;
    esac
}

main "$@"

#!/usr/bin/env bash
# The download host as an edge's origin on loopback: nginx with the production locations,
# plain HTTP, as the invoking user, every file it writes in RUN_DIR (access.log says what
# the edge fetched, with the range and the body bytes sent).
#
#   host/edge/origin.sh start RUN_DIR PORT ROOT
#       ROOT holds download/. ORIGIN_NGINX_EXTRA adds directives to the server block
#       (limit_rate, so a download can be cut mid-way).
#   host/edge/origin.sh stop RUN_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

die() {
    echo "origin: $*" >&2
    exit 1
}

absolute() {
    [ -e "$1" ] || die "$1 does not exist"
    local path
    path=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    case $path in *'"'* | *'$'* | *\\*) die "$path: a path with \", \$ or \\ cannot go into the nginx configuration" ;; esac
    printf '%s\n' "$path"
}

running_pid() {
    local pid
    pid=$(cat "$1/nginx.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nginx ] || return 1
    printf '%s\n' "$pid"
}

start() {
    local run=$1 port=$2 root
    case $port in '' | *[!0-9]*) die "port must be a number: $port" ;; esac
    mkdir -p "$run/temp"
    run=$(absolute "$run")
    root=$(absolute "$3")
    running_pid "$run" >/dev/null && die "an nginx from $run is already running"
    local user_directive="# runs as the invoking user"
    [ "$(id -u)" -eq 0 ] && user_directive="user root;"
    local conf
    conf=$(<"$here/origin.conf.in")
    conf=${conf//@USER_DIRECTIVE@/"$user_directive"}
    conf=${conf//@RUN_DIR@/"$run"}
    conf=${conf//@HOST_DIR@/"$(dirname "$here")"}
    conf=${conf//@PORT@/"$port"}
    conf=${conf//@ROOT@/"$root"}
    conf=${conf//@EXTRA_DIRECTIVES@/"${ORIGIN_NGINX_EXTRA:-}"}
    printf '%s\n' "$conf" >"$run/nginx.conf"
    local args=(-p "$run" -c "$run/nginx.conf" -e "$run/error.log")
    nginx "${args[@]}" -t -q || die "the configuration in $run/nginx.conf does not load"
    rm -f "$run/nginx.pid"
    nginx "${args[@]}" || die "nginx did not start; see $run/error.log"
    for _ in $(seq 50); do
        if running_pid "$run" >/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    die "nginx is not answering on 127.0.0.1:$port"
}

stop() {
    local pid
    pid=$(running_pid "$1") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        [ -e "/proc/$pid" ] || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

case ${1:-} in
    start) [ $# -eq 4 ] || die "usage: $0 start RUN_DIR PORT ROOT"; start "$2" "$3" "$4" ;;
    stop) [ $# -eq 2 ] || die "usage: $0 stop RUN_DIR"; stop "$2" ;;
    *) die "usage: $0 start RUN_DIR PORT ROOT | stop RUN_DIR" ;;
esac

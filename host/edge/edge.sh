#!/usr/bin/env bash
# The tests' caching edge: Apache Traffic Server from Debian in front of the download host,
# HTTPS to the installer on a loopback port, plain HTTP to the origin. No root, no system
# service, nothing outside DIR: its configuration (from the files beside this script), its
# cache, its logs and its pid stay there.
#
#   host/edge/edge.sh start DIR --origin http://127.0.0.1:PORT --port PORT --cert CERT.pem --key KEY.pem [--name HOST:PORT]...
#       Returns once the edge answers on https://127.0.0.1:PORT/. --name: another authority
#       installers reach it by (through a relay); requests for any other are refused.
#   host/edge/edge.sh stop DIR
#   host/edge/edge.sh purge DIR URL
#       Drops the object cached for URL's path (what publish.py --purge-cmd runs); the
#       status line says whether there was one.
#   host/edge/edge.sh clear DIR
#       An empty cache: a cold edge again, started again if it ran.
#
# DIR/log/edge.log has a line a request with the cache's result (TCP_HIT, TCP_MISS, ...);
# DIR/log/diags.log and DIR/traffic.out say why it did not start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
plugin_dir=${EDGE_PLUGIN_DIR:-/usr/lib/trafficserver/modules}
body_factory=${EDGE_BODY_FACTORY:-/etc/trafficserver/body_factory}

die() {
    echo "edge: $*" >&2
    exit 1
}

usage() {
    die "usage: $0 start DIR --origin http://127.0.0.1:PORT --port PORT --cert CERT.pem --key KEY.pem | stop DIR | purge DIR URL | clear DIR"
}

absolute() {
    [ -e "$1" ] || die "$1 does not exist"
    printf '%s\n' "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}

running_pid() {
    local pid
    pid=$(cat "$1/edge.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$(command -v traffic_server)")" ] || return 1
    printf '%s\n' "$pid"
}

# fill TEMPLATE: the template with this run's values.
fill() {
    local text
    text=$(<"$1")
    text=${text//@RUN_DIR@/"$dir"}
    text=${text//@PORT@/"$port"}
    text=${text//@ORIGIN@/"$origin"}
    text=${text//@CERT@/"$cert"}
    text=${text//@KEY@/"$key"}
    text=${text//@PLUGIN_DIR@/"$plugin_dir"}
    text=${text//@BODY_FACTORY@/"$body_factory"}
    text=${text//@DEBUG@/"$([ -n "${EDGE_DEBUG:-}" ] && echo 1 || echo 0)"}
    text=${text//@DEBUG_TAGS@/"${EDGE_DEBUG:-http}"}
    printf '%s\n' "$text"
}

answers() {
    curl -s -o /dev/null --max-time 2 --cacert "$dir/etc/edge.pem" \
        -H 'Host: edge-ready.invalid' -w '%{http_code}' "https://127.0.0.1:$port/" 2>/dev/null | grep -q '^[0-9][0-9][0-9]$'
}

start() {
    dir=$1
    shift
    origin='' port='' cert='' key=''
    names=()
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || usage
        case $1 in
            --origin) origin=$2 ;;
            --port) port=$2 ;;
            --cert) cert=$2 ;;
            --key) key=$2 ;;
            --name) names+=("$2") ;;
            *) usage ;;
        esac
        shift 2
    done
    if [ -z "$origin" ] || [ -z "$port" ] || [ -z "$cert" ] || [ -z "$key" ]; then
        usage
    fi
    case $port in '' | *[!0-9]*) die "port must be a number: $port" ;; esac
    [[ $origin =~ ^http://[0-9A-Za-z.:-]+/?$ ]] || die "the origin must be http://HOST:PORT: $origin"
    origin=${origin%/}
    mkdir -p "$dir"
    dir=$(absolute "$dir")
    cert=$(absolute "$cert")
    key=$(absolute "$key")
    case $dir$cert$key in *[[:space:]\"\$\\]*) die "paths with spaces, \", \$ or \\ cannot go into the configuration" ;; esac
    if running_pid "$dir" >/dev/null; then
        die "an edge from $dir is already running"
    fi
    mkdir -p "$dir/etc" "$dir/run" "$dir/log" "$dir/cache"
    local file
    for file in records.config storage.config ssl_multicert.config ip_allow.yaml plugin.config; do
        fill "$here/$file.in" >"$dir/etc/$file"
    done
    # Each map line once for each name.
    local name line
    names=("127.0.0.1:$port" ${names[@]+"${names[@]}"})
    for name in "${names[@]}"; do
        [[ $name =~ ^[0-9A-Za-z.-]+:[0-9]+$ ]] || die "a name is HOST:PORT: $name"
    done
    fill "$here/remap.config.in" | while IFS= read -r line; do
        if [[ $line == *@NAME@* ]]; then
            for name in "${names[@]}"; do
                printf '%s\n' "${line//@NAME@/"$name"}"
            done
        else
            printf '%s\n' "$line"
        fi
    done >"$dir/etc/remap.config"
    cp "$here/logging.yaml" "$dir/etc/logging.yaml"
    local empty
    for empty in cache.config hosting.config parent.config volume.config socks.config splitdns.config sni.yaml strategies.yaml; do
        : >"$dir/etc/$empty"
    done
    # The certificate alone is what purge and the readiness probe trust (curl takes a leaf).
    cp "$cert" "$dir/etc/edge.pem"
    # What clear needs to start it again.
    printf '%q ' --origin "$origin" --port "$port" --cert "$cert" --key "$key" >"$dir/start-args"
    for name in "${names[@]:1}"; do
        printf '%q ' --name "$name" >>"$dir/start-args"
    done
    cat >"$dir/runroot.yaml" <<YAML
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $dir/etc
datadir: $dir/cache
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: $plugin_dir
localstatedir: $dir/run
runtimedir: $dir/run
logdir: $dir/log
cachedir: $dir/cache
YAML
    rm -f "$dir/edge.pid"
    # Its own session, so that the caller's signals (a test's Ctrl-C) reach it only via stop.
    TS_RUNROOT=$dir/runroot.yaml setsid traffic_server </dev/null >>"$dir/traffic.out" 2>&1 &
    echo $! >"$dir/edge.pid"
    for _ in $(seq 150); do
        if ! running_pid "$dir" >/dev/null; then
            tail -n 20 "$dir/traffic.out" "$dir/log/diags.log" >&2 2>/dev/null || true
            die "traffic_server ended at once; see $dir/traffic.out"
        fi
        if answers; then
            return 0
        fi
        sleep 0.1
    done
    tail -n 20 "$dir/traffic.out" >&2 || true
    stop "$dir"
    die "the edge is not answering on https://127.0.0.1:$port/"
}

stop() {
    local pid
    pid=$(running_pid "$1") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        [ -e "/proc/$pid" ] || { rm -f "$1/edge.pid"; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$1/edge.pid"
}

purge() {
    dir=$1
    local url=$2 args path
    [ -f "$dir/start-args" ] || die "no edge was started in $dir"
    args=$(<"$dir/start-args")
    port=$(sed -n 's/.*--port \([0-9]*\).*/\1/p' <<<"$args")
    [[ $url =~ ^https?://[^/]+(/.*)$ ]] || die "not an http(s) URL: $url"
    path=${BASH_REMATCH[1]}
    # The edge keys its objects by the origin's URL, which its remap rule derives from
    # its own; so any URL's path names the object, whatever host the publisher printed.
    local status
    status=$(curl -s -o /dev/null --max-time 10 --cacert "$dir/etc/edge.pem" -X PURGE \
        -w '%{http_code}' "https://127.0.0.1:$port$path") || die "the edge in $dir did not answer"
    case $status in
        200) echo "edge: purged $path" ;;
        404) echo "edge: $path was not cached" ;;
        *) die "purge of $path answered $status" ;;
    esac
}

clear_cache() {
    dir=$1
    local was_running=
    [ -f "$dir/start-args" ] || die "no edge was started in $dir"
    if running_pid "$dir" >/dev/null; then
        was_running=1
        stop "$dir"
    fi
    rm -rf "$dir/cache"
    if [ -n "$was_running" ]; then
        local args
        eval "args=($(<"$dir/start-args"))"
        start "$dir" "${args[@]}"
    fi
}

command=${1:-}
case $command in
    start)
        [ $# -ge 2 ] || usage
        shift
        start "$@"
        ;;
    stop)
        [ $# -eq 2 ] || usage
        stop "$2"
        ;;
    purge)
        [ $# -eq 3 ] || usage
        purge "$2" "$3"
        ;;
    clear)
        [ $# -eq 2 ] || usage
        clear_cache "$2"
        ;;
    *)
        usage
        ;;
esac

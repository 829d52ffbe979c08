#!/usr/bin/env bash
# The download host on loopback, for the tests, the benchmark and the demonstration.
#
#   host/local-nginx.sh certs DIR [DNS_NAME...]
#       A CA and a server certificate for 127.0.0.1 (and the names given) in DIR:
#       ca.pem, ca.key, server.pem, server.key. Kept while valid for another day, so a
#       build that compiled ca.pem in stays usable.
#   host/local-nginx.sh start RUN_DIR PORT CERT KEY ROOT
#       nginx serving ROOT (the folder that holds download/) on 127.0.0.1:PORT, with every
#       file it writes in RUN_DIR. LOCAL_NGINX_EXTRA adds directives to the server block
#       (the demonstration slows the download so its progress shows).
#   host/local-nginx.sh stop RUN_DIR
#   host/local-nginx.sh free-port
#       A loopback port that nothing listens on right now.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

die() {
    echo "local-nginx: $*" >&2
    exit 1
}

absolute() {
    local path=$1
    [ -e "$path" ] || die "$path does not exist"
    path=$(cd "$(dirname "$path")" && pwd)/$(basename "$path")
    # The paths go into the configuration inside double quotes; these would end the
    # string or start a variable.
    case $path in
        *'"'* | *'$'* | *\\*) die "$path: a path with \", \$ or \\ cannot go into the nginx configuration" ;;
    esac
    printf '%s\n' "$path"
}

certs() {
    local dir=$1
    shift
    local names="IP:127.0.0.1"
    local name
    for name in "$@"; do
        names="$names,DNS:$name"
    done
    mkdir -p "$dir"
    if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ] &&
        [ "$(cat "$dir/names" 2>/dev/null)" = "$names" ] &&
        openssl x509 -checkend 86400 -noout -in "$dir/ca.pem" >/dev/null &&
        openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null &&
        openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null 2>&1; then
        return 0
    fi
    (
        umask 077
        cd "$dir"
        rm -f ca.pem ca.key server.pem server.key server.csr names
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout ca.key -out ca.pem -days 30 -sha256 \
            -subj "/CN=TAVO local download host CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
        printf '%s\n' \
            "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature" \
            "extendedKeyUsage=serverAuth" \
            "subjectAltName=$names" \
            "subjectKeyIdentifier=hash" \
            "authorityKeyIdentifier=keyid" >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key \
            -set_serial "0x$(openssl rand -hex 15)" -days 30 -sha256 \
            -extfile server.ext -out server.pem 2>/dev/null
        rm -f server.csr server.ext
        chmod 644 ca.pem server.pem
        printf '%s\n' "$names" >names
    )
    openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null || die "generated certificate does not verify"
}

running_pid() {
    local run=$1 pid
    pid=$(cat "$run/nginx.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nginx ] || return 1
    printf '%s\n' "$pid"
}

start() {
    local run=$1 port=$2 cert key root
    case $port in
        '' | *[!0-9]*) die "port must be a number: $port" ;;
    esac
    mkdir -p "$run/temp"
    run=$(absolute "$run")
    cert=$(absolute "$3")
    key=$(absolute "$4")
    root=$(absolute "$5")
    local host_dir
    host_dir=$(absolute "$here")
    if running_pid "$run" >/dev/null; then
        die "an nginx from $run is already running"
    fi

    # As root the workers would otherwise drop to nobody, who may not read the tree.
    local user_directive="# runs as the invoking user"
    if [ "$(id -u)" -eq 0 ]; then
        user_directive="user root;"
    fi
    local conf
    conf=$(<"$here/nginx/local.conf.in")
    conf=${conf//@USER_DIRECTIVE@/"$user_directive"}
    conf=${conf//@RUN_DIR@/"$run"}
    conf=${conf//@HOST_DIR@/"$host_dir"}
    conf=${conf//@PORT@/"$port"}
    conf=${conf//@CERT@/"$cert"}
    conf=${conf//@KEY@/"$key"}
    conf=${conf//@ROOT@/"$root"}
    conf=${conf//@EXTRA_DIRECTIVES@/"${LOCAL_NGINX_EXTRA:-}"}
    printf '%s\n' "$conf" >"$run/nginx.conf"

    local args=(-p "$run" -c "$run/nginx.conf" -e "$run/error.log")
    if ! nginx "${args[@]}" -t -q; then
        die "the configuration in $run/nginx.conf does not load"
    fi
    rm -f "$run/nginx.pid"
    nginx "${args[@]}" || die "nginx did not start; see $run/error.log"
    for _ in $(seq 50); do
        if running_pid "$run" >/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    tail -n 5 "$run/error.log" >&2 || true
    die "nginx is not answering on 127.0.0.1:$port"
}

stop() {
    local run=$1 pid
    pid=$(running_pid "$run") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        [ -e "/proc/$pid" ] || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

command=${1:-}
case $command in
    certs)
        [ $# -ge 2 ] || die "usage: $0 certs DIR [DNS_NAME...]"
        shift
        certs "$@"
        ;;
    start)
        [ $# -eq 6 ] || die "usage: $0 start RUN_DIR PORT CERT KEY ROOT"
        start "$2" "$3" "$4" "$5" "$6"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop RUN_DIR"
        stop "$2"
        ;;
    free-port)
        free_port
        ;;
    *)
        die "usage: $0 certs|start|stop|free-port ..."
        ;;
esac

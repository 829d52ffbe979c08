#!/usr/bin/env bash
# Times the kit's extraction against bsdtar and unzip on one generated package.
# Usage: bench/extract-bench.sh [BUILD_DIR] (default build-zk); REPS=N repetitions (default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build-zk"}
bench="$build/bench/zipkit_bench"
reps=${REPS:-5}
[ -x "$bench" ] || { echo "build the zipkit_bench target first ($bench)" >&2; exit 1; }
for tool in zip bsdtar unzip /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zipkit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bench" generate "$work/tree"
# Packed the way a release is: deflate at the default level, folders included.
(cd "$work/tree" && zip -q -r -X "$work/package.zip" .)
entries=$(unzip -Z1 "$work/package.zip" | wc -l)
echo "package: $(du -m "$work/package.zip" | cut -f1) MiB packed, $(du -sm "$work/tree" | cut -f1) MiB unpacked, $entries entries"

now() { date +%s%N; }
# Runs one extraction into a fresh folder; prints seconds.
run() {
    local name=$1 dest="$work/out-$1"
    shift
    rm -rf "$dest"
    mkdir -p "$dest"
    sync
    local start end
    start=$(now)
    case $name in
        ours*) "$bench" extract "$work/package.zip" "$dest" "$@" >"$work/last-$name.log" ;;
        bsdtar) bsdtar -x -f "$work/package.zip" -C "$dest" ;;
        unzip) unzip -q "$work/package.zip" -d "$dest" ;;
    esac
    end=$(now)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A times
# ours-no-read-back writes as the others do; ours also reads every file back from the disk.
tools=(ours ours-no-read-back ours-1worker bsdtar unzip)
for ((r = 1; r <= reps; r++)); do
    for tool in "${tools[@]}"; do
        case $tool in
            ours-1worker) t=$(run "$tool" --workers 1) ;;
            ours-no-read-back) t=$(run "$tool" --no-read-back) ;;
            *) t=$(run "$tool") ;;
        esac
        times[$tool]+="$t "
    done
done

# Our output must be the package, byte for byte.
diff -r "$work/tree" "$work/out-ours" >/dev/null && echo "ours: tree identical to the source" \
    || { echo "ours: tree differs from the source" >&2; exit 1; }

declare -A best
for tool in "${tools[@]}"; do
    best[$tool]=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
    printf '%-17s median %6.3f s  (runs: %s)\n' "$tool" "${best[$tool]}" "${times[$tool]}"
done
echo "last ours run: $(cat "$work/last-ours.log")"
awk -v o="${best[ours]}" -v o1="${best[ours-1worker]}" -v b="${best[bsdtar]}" -v u="${best[unzip]}" 'BEGIN {
    printf "ratio ours/bsdtar %.2f, ours/unzip %.2f, ours-1worker/bsdtar %.2f, ours-1worker/unzip %.2f\n", o / b, o / u, o1 / b, o1 / u
}'

# Peak memory of one more run of each, measured from outside.
for tool in ours bsdtar unzip; do
    rm -rf "$work/rss" && mkdir -p "$work/rss"
    case $tool in
        ours) cmd=("$bench" extract "$work/package.zip" "$work/rss") ;;
        bsdtar) cmd=(bsdtar -x -f "$work/package.zip" -C "$work/rss") ;;
        unzip) cmd=(unzip -q "$work/package.zip" -d "$work/rss") ;;
    esac
    /usr/bin/time -f "%M" -o "$work/rss.txt" "${cmd[@]}" >/dev/null
    echo "$tool peak RSS $(cat "$work/rss.txt") KiB"
done

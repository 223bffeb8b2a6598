#!/usr/bin/env bash
# The file server's aggregate download rate with 1, 4 and 16 clients at once, at blksize 1468,
# over loopback: each client from its own address (127.0.0.2 upwards), so that the server's cap
# per address does not apply.
#
#   bench/tftp_aggregate.sh [PATH/TO/tftp_serve [ROUNDS [PATH/TO/tftp_clients]]]
#
# Builds nothing: it runs tftp_serve and tftp_clients as built by
#   cmake --preset release && cmake --build --preset release --target tftp_serve tftp_clients
# (default build/release/bench/). To compare two versions of the server, pass another build's
# tftp_serve with the same tftp_clients. Makes a 16 MiB random file in a temporary folder, serves
# it, and runs each case ROUNDS times (default 3); every download is compared byte for byte. Prints
# the best aggregate MB/s of each case. Every process the script starts is ended by its PID.
set -euo pipefail

readonly kSize=$((16 * 1024 * 1024))
readonly kClients=(1 4 16)
readonly kBlockSize=1468

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
serve=${1:-$here/../build/release/bench/tftp_serve}
rounds=${2:-3}
clients=${3:-$here/../build/release/bench/tftp_clients}
die() {
  echo "tftp_aggregate: $*" >&2
  exit 1
}
[[ -x $serve ]] || die "no tftp_serve at $serve"
[[ -x $clients ]] || die "no tftp_clients at $clients"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "not a count of rounds: $rounds"

work=$(mktemp -d /tmp/tftp_aggregate.XXXXXX)
serve_pid=
cleanup() {
  if [[ -n $serve_pid ]]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/tftp"
head -c "$kSize" /dev/urandom >"$work/tftp/image.bin"
mkfifo "$work/stdin"
"$serve" "$work/tftp" 0 <"$work/stdin" >"$work/out" 2>"$work/err" &
serve_pid=$!
exec 3>"$work/stdin"  # tftp_serve serves until this closes
for _ in $(seq 100); do
  [[ -s $work/out ]] && break
  sleep 0.05
done
port=$(head -n1 "$work/out")
[[ $port =~ ^[0-9]+$ ]] || die "tftp_serve printed no port: $(cat "$work/err")"

echo "tftp_aggregate: $(basename "$serve") ($serve), $((kSize / 1024 / 1024)) MiB, blksize $kBlockSize, best of $rounds"
for n in "${kClients[@]}"; do
  best=0
  for _ in $(seq "$rounds"); do
    line=$("$clients" "$port" image.bin "$work/tftp/image.bin" "$n" "$kBlockSize") ||
      die "a download failed: $line"
    rate=$(awk '{print $(NF-1)}' <<<"$line")
    best=$(awk -v a="$rate" -v b="$best" 'BEGIN { print (a > b) ? a : b }')
  done
  printf '%2d clients: %8.1f MB/s aggregate\n' "$n" "$best"
done
exec 3>&-
wait "$serve_pid"
serve_pid=

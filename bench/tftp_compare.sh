#!/usr/bin/env bash
# The file server's event loops and system calls, beside Debian's tftpd-hpa and dnsmasq.
#
#   bench/tftp_compare.sh [BENCH_DIR [ROUNDS]]
#
# Builds nothing: it runs tftp_serve and tftp_clients from BENCH_DIR (default build/release/bench,
# as built by cmake --preset release && cmake --build --preset release --target tftp_serve
# tftp_clients). Runs as root, in a network namespace of its own (it re-runs itself under
# unshare -n): UDP port 69 is free there for dnsmasq, whose TFTP port is fixed, and no packet
# leaves it. Without them it installs tftpd-hpa and dnsmasq-base with apt-get (dnsmasq-base has no
# daemon to start; the daemon tftpd-hpa's package may start is stopped again, by its PID).
#
# Serves a 16 MiB random file (blksize 1468: 11,430 blocks a download) and prints three tables:
# 1. system calls per block of one download, counted with strace -f -c on the server: ours from
#    the disk and from memory (as zelflash serves its images), in.tftpd, dnsmasq;
# 2. our aggregate MB/s with 1, 4 and 16 clients (each from its own loopback address) for 1, 2,
#    4, 8 and 16 event loops, serving from memory;
# 3. 16 clients at once with the server and the clients on one shared core (taskset -c 0): ours
#    with 4 loops and with 1, in.tftpd, dnsmasq.
# Each rate is the best of ROUNDS (default 3). Every download is compared byte for byte. Every
# process the script starts is ended by its PID.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=${1:-$here/../build/release/bench}
rounds=${2:-3}
die() {
  echo "tftp_compare: $*" >&2
  exit 1
}
[[ -x $bench/tftp_serve && -x $bench/tftp_clients ]] ||
  die "no tftp_serve and tftp_clients in $bench"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "not a count of rounds: $rounds"
[[ $(id -u) -eq 0 ]] || die "run as root: a network namespace of its own, in.tftpd's chroot"
command -v strace >/dev/null || die "no strace; install it with: apt-get install strace"

if [[ -z ${TFTP_COMPARE_OWN_NET:-} ]]; then
  if [[ ! -x /usr/sbin/in.tftpd || ! -x /usr/sbin/dnsmasq ]]; then
    echo "tftp_compare: installing tftpd-hpa and dnsmasq-base (apt-get install)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y tftpd-hpa dnsmasq-base >&2 ||
      die "apt-get install failed"
    for pidfile in /run/tftpd-hpa.pid /var/run/tftpd-hpa.pid; do
      [[ -f $pidfile ]] || continue
      pid=$(<"$pidfile")
      if [[ $pid =~ ^[0-9]+$ ]] && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == in.tftpd ]]; then
        echo "tftp_compare: stopping the daemon the install started (PID $pid)" >&2
        kill "$pid" || true
      fi
    done
  fi
  TFTP_COMPARE_OWN_NET=1 exec unshare -n "$0" "$bench" "$rounds"
fi
ip link set lo up
# One address that is not loopback, or in.tftpd's name lookup (AI_ADDRCONFIG) finds no IPv4 here.
ip addr add 10.254.0.1/32 dev lo

readonly kSize=$((16 * 1024 * 1024))
readonly kBlockSize=1468
readonly kBlocks=$((kSize / kBlockSize + 1))

work=$(mktemp -d /tmp/tftp_compare.XXXXXX)
server_pid=
strace_pid=
stop_server() {
  local pid
  for pid in $strace_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  strace_pid=
  server_pid=
  exec 3>&-
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$work/serve.in"
mkdir "$work/root"
head -c "$kSize" /dev/urandom >"$work/root/image.bin"
chmod 755 "$work" "$work/root"
chmod 644 "$work/root/image.bin"

# Starts one server (`ours [ARGS]`, `tftpd` or `dnsmasq`) under `pin` (a taskset prefix or
# nothing) and sets `port`.
start_server() {
  local kind=$1
  shift
  case $kind in
    ours)
      rm -f "$work/serve.out"
      # Its standard input a pipe the script holds open: it serves until that closes or a kill.
      $pin "$bench/tftp_serve" "$@" "$work/root" 0 <"$work/serve.in" >"$work/serve.out" \
        2>"$work/serve.err" &
      server_pid=$!
      exec 3>"$work/serve.in"
      for _ in $(seq 100); do
        [[ -s $work/serve.out ]] && break
        sleep 0.05
      done
      port=$(head -n1 "$work/serve.out")
      [[ $port =~ ^[0-9]+$ ]] || die "tftp_serve printed no port: $(cat "$work/serve.err")"
      ;;
    tftpd)
      port=6969
      $pin /usr/sbin/in.tftpd --listen --foreground --address "127.0.0.1:$port" --secure \
        --user nobody "$work/root" 2>/dev/null &
      server_pid=$!
      sleep 0.3
      ;;
    dnsmasq)
      port=69
      $pin /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --enable-tftp \
        --tftp-root="$work/root" --listen-address=127.0.0.1 --bind-interfaces --tftp-max=64 \
        --log-facility=/dev/null 2>/dev/null &
      server_pid=$!
      sleep 0.3
      ;;
  esac
  kill -0 "$server_pid" 2>/dev/null || die "$kind did not start"
}

# The best aggregate MB/s of `count` clients at once over ROUNDS rounds.
best_rate() {
  local count=$1 best=0 line rate
  for _ in $(seq "$rounds"); do
    line=$($pin "$bench/tftp_clients" "$port" image.bin "$work/root/image.bin" "$count" \
      "$kBlockSize") || die "a download failed: $line"
    rate=$(awk '{print $(NF-1)}' <<<"$line")
    best=$(awk -v a="$rate" -v b="$best" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$best"
}

# One download under strace -f -c: the server's system calls per block, in all and the main ones.
syscalls_per_block() {
  strace -f -c -q -o "$work/strace" -p "$server_pid" 2>/dev/null &
  strace_pid=$!
  sleep 0.5
  "$bench/tftp_clients" "$port" image.bin "$work/root/image.bin" 1 "$kBlockSize" >/dev/null ||
    die "a download under strace failed"
  sleep 0.2
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  strace_pid=
  awk -v blocks="$kBlocks" '
    $NF == "total" { total = $4 }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4 }
    END {
      line = ""
      for (c in calls) if (calls[c] / blocks >= 0.05) line = line sprintf(" %s %.2f", c, calls[c] / blocks)
      printf "%6.2f  %s\n", total / blocks, line
    }' "$work/strace"
}

pin=
echo "tftp_compare: 16 MiB, blksize $kBlockSize ($kBlocks blocks), best of $rounds, $(nproc) cores"
echo
echo "1. System calls of the server per block, one download (strace -f -c)"
printf '%-22s %6s  %s\n' server calls "the main ones, per block"
for kind in "ours disk" "ours memory" tftpd dnsmasq; do
  case $kind in
    "ours disk") start_server ours --threads=4 ;;
    "ours memory") start_server ours --threads=4 --hold=image.bin ;;
    *) start_server "$kind" ;;
  esac
  printf '%-22s %s\n' "$kind" "$(syscalls_per_block)"
  stop_server
done

echo
echo "2. Our aggregate MB/s by event loops, from memory"
printf '%-6s %10s %10s %10s\n' loops "1 client" "4 clients" "16 clients"
for loops in 1 2 4 8 16; do
  start_server ours --threads=$loops --hold=image.bin
  printf '%-6s %10s %10s %10s\n' "$loops" "$(best_rate 1)" "$(best_rate 4)" "$(best_rate 16)"
  stop_server
done

echo
echo "3. 16 clients on one shared core (server and clients under taskset -c 0), MB/s"
pin="taskset -c 0"
for kind in "ours, 4 loops" "ours, 1 loop" tftpd dnsmasq; do
  case $kind in
    "ours, 4 loops") start_server ours --threads=4 --hold=image.bin ;;
    "ours, 1 loop") start_server ours --threads=1 --hold=image.bin ;;
    *) start_server "$kind" ;;
  esac
  printf '%-22s %10s\n' "$kind" "$(best_rate 16)"
  stop_server
done

#!/usr/bin/env bash
# The file server's throughput beside Debian's tftpd-hpa, over loopback, in one run.
#
#   bench/tftp_throughput.sh [PATH/TO/tftp_serve [ROUNDS]]
#
# Builds nothing: it runs tftp_serve as built by
#   cmake --preset release && cmake --build --preset release --target tftp_serve
# (default build/release/bench/tftp_serve). Makes a 64 MiB random file in a temporary folder,
# serves it from our server (tftp_serve) and from tftpd-hpa's in.tftpd, each on its own port of
# 127.0.0.1, and downloads it with one client (atftp) from each at blksize 512, 1468 and 65464,
# then 16 at once at blksize 1468. Every download is compared byte for byte with the file. Prints
# seconds and MB/s for each server, the ratio ours/theirs (above 1: ours is faster) and the CPU
# time (user+sys) our server used. With ROUNDS (default 1), each case runs that many times, the
# two servers taking turns to go first, and the best time of each counts.
#
# in.tftpd runs as root (it changes root to the folder and then runs as nobody). Without it, as
# root, the script installs tftpd-hpa and stops the daemon the package may start on port 69.
# Every process the script starts is ended by its PID when it exits.
set -euo pipefail

readonly kSize=$((64 * 1024 * 1024))
readonly kBlockSizes=(512 1468 65464)
readonly kConcurrent=16
readonly kConcurrentBlockSize=1468
readonly kTftpd=/usr/sbin/in.tftpd

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
serve=${1:-$here/../build/release/bench/tftp_serve}
rounds=${2:-1}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "tftp_throughput: not a count of rounds: $rounds" >&2; exit 1; }

die() {
  echo "tftp_throughput: $*" >&2
  exit 1
}

[[ -x $serve ]] || die "no tftp_serve at $serve; build it with: cmake --preset release && cmake --build --preset release --target tftp_serve"
command -v atftp >/dev/null || die "no atftp; install it with: apt-get install atftp"
[[ $(id -u) -eq 0 ]] || die "run as root: in.tftpd changes root to the served folder"

# Installs tftpd-hpa (needs libwrap0, which apt brings along). The package's init may start its
# own daemon on port 69; that one is stopped again, by the PID its pid file names.
install_tftpd() {
  echo "tftp_throughput: installing tftpd-hpa (apt-get install tftpd-hpa)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y tftpd-hpa >&2 ||
    die "apt-get install tftpd-hpa failed"
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    systemctl stop tftpd-hpa || true
  fi
  local pidfile pid
  for pidfile in /run/tftpd-hpa.pid /var/run/tftpd-hpa.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(<"$pidfile")
    if [[ $pid =~ ^[0-9]+$ ]] && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == in.tftpd ]]; then
      echo "tftp_throughput: stopping the tftpd-hpa daemon the install started (PID $pid)" >&2
      kill "$pid" || true
    fi
  done
}
[[ -x $kTftpd ]] || install_tftpd
[[ -x $kTftpd ]] || die "no $kTftpd; install it with: apt-get install tftpd-hpa"

work=$(mktemp -d /tmp/tftp_throughput.XXXXXX)
serve_pid=
tftpd_pid=
client_pids=()
cleanup() {
  local pid
  for pid in "${client_pids[@]}" $tftpd_pid $serve_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${client_pids[@]}" $tftpd_pid $serve_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The served folder is readable by nobody, as in.tftpd serves it.
mkdir "$work/root"
head -c "$kSize" /dev/urandom >"$work/root/f"
chmod 755 "$work" "$work/root"
chmod 644 "$work/root/f"

# Our server: its standard input is a pipe the script holds, so it also ends when the script does.
mkfifo "$work/serve.in"
"$serve" "$work/root" 0 <"$work/serve.in" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
exec 3>"$work/serve.in"
for _ in $(seq 50); do
  [[ -s $work/serve.out ]] && break
  kill -0 "$serve_pid" 2>/dev/null || die "tftp_serve failed: $(cat "$work/serve.err")"
  sleep 0.1
done
our_port=$(head -n 1 "$work/serve.out")
[[ $our_port =~ ^[0-9]+$ ]] || die "tftp_serve printed no port"

# in.tftpd takes no port 0: try free-looking ports until one stays up.
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 40000))
  ss -Huan "sport = :$port" | grep -q . && continue
  # Without fd 3: a process that holds our server's input open would keep it from ending.
  "$kTftpd" --listen --foreground --address "127.0.0.1:$port" --secure --user nobody "$work/root" 3>&- &
  tftpd_pid=$!
  sleep 0.3
  if kill -0 "$tftpd_pid" 2>/dev/null; then
    their_port=$port
    break
  fi
  wait "$tftpd_pid" || true
  tftpd_pid=
done
[[ -n ${their_port:-} ]] || die "in.tftpd did not start on a loopback port"

# User+sys CPU time of a process (all its threads), in clock ticks. Not for in.tftpd: each of
# its transfers runs in a child that is reaped without a wait, so its time is counted nowhere.
cpu_ticks() {
  local fields
  read -ra fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  # After the name: field 3 is index 0, so utime=11, stime=12.
  echo $((fields[11] + fields[12]))
}
kTicks=$(getconf CLK_TCK)
readonly kTicks
our_cpu_start=$(cpu_ticks "$serve_pid")

now() { date +%s.%N; }

# Downloads `count` copies at once from `port` at `blksize`, checks each, and sets `elapsed` to
# the seconds taken. Not in a subshell, so the exit trap knows the clients' PIDs.
download() {
  local port=$1 blksize=$2 count=$3 i start end failed=0
  client_pids=()
  start=$(now)
  for ((i = 0; i < count; i++)); do
    atftp --option "blksize $blksize" --get -r f -l "$work/got.$i" 127.0.0.1 "$port" \
      >/dev/null 2>"$work/atftp.$i.err" 3>&- &
    client_pids+=($!)
  done
  for i in "${!client_pids[@]}"; do
    wait "${client_pids[$i]}" || failed=1
  done
  end=$(now)
  client_pids=()
  for ((i = 0; i < count; i++)); do
    if ! cmp -s "$work/root/f" "$work/got.$i"; then
      echo "tftp_throughput: download $i from port $port at blksize $blksize differs:" \
        "$(cat "$work/atftp.$i.err")" >&2
      failed=1
    fi
    rm -f "$work/got.$i" "$work/atftp.$i.err"
  done
  ((failed == 0)) || exit 1
  elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
}

cases=()
for b in "${kBlockSizes[@]}"; do cases+=("$b 1"); done
cases+=("$kConcurrentBlockSize $kConcurrent")

echo "64 MiB over 127.0.0.1 with atftp; ours: tftp_serve port $our_port, theirs: in.tftpd port $their_port"
printf '%-18s %8s %10s %9s %11s %7s %10s\n' case "ours s" "ours MB/s" "theirs s" "theirs MB/s" \
  ratio "ours CPU s"
# The shorter of two times: the best of the rounds, the one least disturbed by the machine's
# other work.
shorter() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

turn=0
for c in "${cases[@]}"; do
  read -r blksize count <<<"$c"
  cpu_before=$(cpu_ticks "$serve_pid")
  ours=
  theirs=
  for ((round = 0; round < rounds; round++)); do
    # Each server goes first in every other round, so neither always meets the warmer machine.
    if ((turn++ % 2 == 0)); then
      download "$our_port" "$blksize" "$count"
      ours=$(shorter "$ours" "$elapsed")
      download "$their_port" "$blksize" "$count"
      theirs=$(shorter "$theirs" "$elapsed")
    else
      download "$their_port" "$blksize" "$count"
      theirs=$(shorter "$theirs" "$elapsed")
      download "$our_port" "$blksize" "$count"
      ours=$(shorter "$ours" "$elapsed")
    fi
  done
  cpu=$((($(cpu_ticks "$serve_pid") - cpu_before) / rounds))
  if ((count == 1)); then
    name="blksize $blksize"
  else
    name="$count x blksize $blksize"
  fi
  awk -v name="$name" -v bytes=$((kSize * count)) -v o="$ours" -v t="$theirs" -v cpu="$cpu" \
    -v hz="$kTicks" 'BEGIN {
    printf "%-18s %8.2f %10.1f %9.2f %11.1f %7.2f %10.2f\n", name, o, bytes / o / 1e6, t,
      bytes / t / 1e6, t / o, cpu / hz }'
done

our_cpu=$(($(cpu_ticks "$serve_pid") - our_cpu_start))
awk -v cpu="$our_cpu" -v hz="$kTicks" 'BEGIN {
  printf "CPU time of our server (user+sys) over the run: %.2f s\n", cpu / hz }'
echo "seconds: the best of $rounds round(s); ratio: ours MB/s / theirs MB/s (above 1: ours is"
echo "faster); ours CPU s: our server's CPU time in one round of the case"

# Our server ends cleanly when its input closes; anything on its error output is a failure.
exec 3>&-
wait "$serve_pid" || die "tftp_serve exited with status $?"
serve_pid=
if [[ -s $work/serve.err ]]; then
  die "tftp_serve reported: $(cat "$work/serve.err")"
fi

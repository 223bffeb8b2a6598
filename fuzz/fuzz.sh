#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time.
#
# Usage: fuzz/fuzz.sh [seconds per target, default 60] [target...]
#   targets: tftp tftp_server options line_editor expect (default: all, in that order)
#   FUZZ_RUNS=N   run each target for N inputs in all instead of a time
#   FUZZ_JOBS=N   run N processes per target, sharing its corpus and the N inputs of FUZZ_RUNS
#                 (each one runs the whole time); their logs are build/fuzz-*/fuzz-*.log
#
# Where outside bytes arrive: the file server's packets (tftp) and the whole server in process,
# fed datagrams from several peers (tftp_server), the command line (options), the
# user's keys and the board's output in the console's line editor (line_editor), and the
# board's text against the dialogue's patterns in the expect engine (expect).
#
# The packet code builds with clang's libFuzzer. The other targets use std::expected, which
# clang 14 cannot compile from libstdc++ 12, so g++ builds them with
# -fsanitize-coverage=trace-pc,trace-cmp and they link clang's libFuzzer runtime;
# fuzz/gcc_coverage.cpp turns g++'s block hook into the counters libFuzzer reads. Only the
# product's sources are instrumented for coverage; everything is built with ASan and UBSan.
# scripts/install-deps brings both compilers and the runtime.
#
# Each target ends with a line of figures (inputs, seconds, coverage, corpus). A finding is
# written to build/fuzz-<target>/ as crash-*, timeout-*, leak-* or oom-*; the script goes on
# with the other targets and exits with status 1. Run the target on that file alone to replay
# it: build/fuzz-line-editor/line_editor_fuzz FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(tftp tftp_server options line_editor expect)
fi
jobs=${FUZZ_JOBS:-1}

for tool in g++ clang++ objcopy; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing; scripts/install-deps installs it" >&2
    exit 2
  fi
done
runtime="$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
if [ ! -f "$runtime" ]; then
  echo "fuzz.sh: clang's libFuzzer runtime ($runtime) is missing; scripts/install-deps" \
    "installs it" >&2
  exit 2
fi

# shellcheck disable=SC2054  # the commas belong to the flags
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
# shellcheck disable=SC2054
cov=(-fsanitize-coverage=trace-pc,trace-cmp)
cxx=(g++ -std=c++23 -O1 -g -Isrc)
# g++'s UBSan ends the process on a finding without telling libFuzzer, which then writes no
# crash file; an abort it does catch.
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# libFuzzer's own trace-pc hook only refuses to run; weakened, fuzz/gcc_coverage.cpp's wins.
common=build/fuzz-common
mkdir -p "$common"
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$runtime" "$common/libfuzzer.a"
"${cxx[@]}" "${san[@]}" -c fuzz/gcc_coverage.cpp -o "$common/gcc_coverage.o"

# build_gcc OUT HARNESS "SOURCES" LIBS...: the harness without coverage, the sources with it,
# at most four compilers at a time.
build_gcc() {
  local out=$1 harness=$2 sources=$3
  shift 3
  local objects=("$out/obj/harness.o") pids=()
  mkdir -p "$out/obj"
  "${cxx[@]}" "${san[@]}" -c "$harness" -o "$out/obj/harness.o" &
  pids+=($!)
  for source in $sources; do
    local object
    object="$out/obj/$(basename "$source" .cpp).o"
    objects+=("$object")
    if [ ${#pids[@]} -ge 4 ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
    "${cxx[@]}" "${san[@]}" "${cov[@]}" -c "$source" -o "$object" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  g++ "${san[@]}" "${objects[@]}" "$common/gcc_coverage.o" "$common/libfuzzer.a" "$@" -pthread \
    -o "$out/$(basename "$harness" .cpp)"
}

findings=()

# run OUT BINARY libFuzzer-options...: runs BINARY on OUT/corpus, then prints its figures.
run() {
  local out=$1 binary=$2
  shift 2
  local args=(-timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=./)
  if [ -n "${FUZZ_RUNS:-}" ]; then
    args+=("-runs=$(((FUZZ_RUNS + jobs - 1) / jobs))")
  else
    args+=("-max_total_time=$seconds")
  fi
  local name
  name=$(basename "$binary")
  echo "== $name"
  rm -f "$out"/fuzz-*.log
  local status=0 start=$SECONDS
  if [ "$jobs" -gt 1 ]; then
    (cd "$out" && "./$name" "${args[@]}" "-jobs=$jobs" "-workers=$jobs" "$@" corpus) || status=$?
  else
    (cd "$out" && "./$name" "${args[@]}" "$@" corpus 2>&1 | tee fuzz-0.log) || status=$?
  fi
  summarize "$out" "$name" $((SECONDS - start))
  local found
  found=$(find "$out" -maxdepth 1 -newer "$out/$name" \
    \( -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' -o -name 'oom-*' \) -print)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    findings+=("$name (status $status): ${found:-see $out/fuzz-*.log}")
  fi
}

# summarize OUT NAME SECONDS: inputs executed by all processes, what each one reached (coverage,
# features, its corpus in memory), and the corpus folder they share.
summarize() {
  local out=$1 name=$2 took=$3
  local inputs reached files bytes
  inputs=$(cat "$out"/fuzz-*.log |
    awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  reached=$(for log in "$out"/fuzz-*.log; do
    grep -E '^#[0-9]+[[:space:]]+(INITED|NEW|REDUCE|RELOAD|pulse|DONE)' "$log" | tail -1 |
      grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*'
  done | paste -sd ';' -)
  files=$(find "$out/corpus" -type f | wc -l)
  bytes=$(du -sb "$out/corpus" | cut -f1)
  echo "== $name: $inputs inputs in $took s; ${reached:-no coverage line};" \
    "corpus folder $files files ($bytes bytes)"
}

fuzz_tftp() {
  local out=build/fuzz-tftp
  mkdir -p "$out/corpus"
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer "${san[@]}" -Isrc \
    fuzz/tftp_fuzz.cpp src/fileserver/packet.cpp -o "$out/tftp_fuzz"
  # A plain request, one with options, an ACK, an ERROR and an OACK.
  printf '\0\1image.bin\0octet\0' >"$out/corpus/rrq"
  printf '\0\1image.bin\0octet\0blksize\0001468\0tsize\0000\0' >"$out/corpus/rrq-options"
  printf '\0\4\0\1' >"$out/corpus/ack"
  printf '\0\5\0\3disk full\0' >"$out/corpus/error"
  printf '\0\6blksize\0001024\0' >"$out/corpus/oack"
  run "$out" "$out/tftp_fuzz" -max_len=600
}

fuzz_tftp_server() {
  local out=build/fuzz-tftp-server
  mkdir -p "$out/corpus"
  build_gcc "$out" fuzz/tftp_server_fuzz.cpp \
    "src/fileserver/file_server.cpp src/fileserver/file_source.cpp src/fileserver/journal.cpp
     src/fileserver/netascii.cpp src/fileserver/packet.cpp src/fileserver/read_transfer.cpp
     src/fileserver/server.cpp src/platform/posix/folder_file_posix.cpp src/platform/posix/fd.cpp
     src/platform/posix/error_text_posix.cpp src/platform/posix/udp_posix.cpp
     src/platform/reserved_names.cpp src/base/error.cpp src/base/output.cpp
     src/base/screen.cpp" -lfmt
  # Records of peer and target, length, datagram: a download acknowledged block by block, options,
  # names that lead out, a FIFO, a directory, a write request, several peers at once.
  printf '\4\22\0\1image.bin\0octet\0\0\4\0\4\0\1\0\4\0\4\0\2\0\4\0\4\0\3' >"$out/corpus/download"
  printf '\4\47\0\1image.bin\0octet\0blksize\0001024\0tsize\0000\0\0\4\0\4\0\0' \
    >"$out/corpus/options"
  printf '\4\20\0\1out.bin\0octet\0\5\17\0\1up.bin\0octet\0\6\30\0\1root/secret.txt\0octet\0' \
    >"$out/corpus/links"
  printf '\4\21\0\1fifo.bin\0octet\0\5\14\0\1dir\0octet\0\6\23\0\2new.bin\0netascii\0' \
    >"$out/corpus/others"
  printf '\4\22\0\1in.bin\0netascii\0\0\6\0\5\0\3x\0\7\22\0\1empty.bin\0octet\0' \
    >"$out/corpus/peers"
  cat >"$out/tftp.dict" <<'EOF'
"image.bin"
"in.bin"
"out.bin"
"up.bin"
"fifo.bin"
"root/secret.txt"
"../secret.txt"
"octet"
"netascii"
"blksize"
"tsize"
"\x00\x01"
"\x00\x02"
"\x00\x04\x00\x01"
"\x00\x05\x00\x00"
EOF
  run "$out" "$out/tftp_server_fuzz" -max_len=2048 -dict=tftp.dict -rss_limit_mb=1024
}

fuzz_options() {
  local out=build/fuzz-options
  mkdir -p "$out/corpus"
  build_gcc "$out" fuzz/options_fuzz.cpp "src/driver/options.cpp src/driver/address_form.cpp" -lfmt
  # Arguments separated by zero bytes.
  printf -- '-bl\0-board=Zel' >"$out/corpus/flags"
  printf -- '--serverip\000192.168.1.2\0-boardip=192.168.1.1\0-i=false' >"$out/corpus/addresses"
  printf -- '-v=2\0-vmodule=flash=3,dialogue*=1\0-stderrthreshold\0WARNING' >"$out/corpus/logging"
  printf -- '-log_backtrace_at=flash.cpp:42\0--logtostderr\0--\0-x' >"$out/corpus/backtrace"
  printf -- '-help' >"$out/corpus/help"
  run "$out" "$out/options_fuzz" -max_len=1024
}

fuzz_line_editor() {
  local out=build/fuzz-line-editor
  mkdir -p "$out/corpus"
  build_gcc "$out" fuzz/line_editor_fuzz.cpp "src/console/line_editor.cpp src/base/error.cpp" -lfmt
  # Flags, width, then records of tag (0 keys, 1 output, 2 width), length and bytes.
  printf '\0\116\0\6hello\r' >"$out/corpus/plain"
  printf '\0\116\0\30ab\033[D\033[3~c\033[H\033OF\r\033[A\r' >"$out/corpus/keys"
  printf '\0\20\1\7board> \0\4ls\r\n\1\3ok\n\0\3abc\1\2x\n\0\1\r' >"$out/corpus/output"
  printf '\0\116\0\14\303\251\342\202\254\360\237\230\200\177\r' >"$out/corpus/utf8"
  printf '\1\0\1\10\033[31mred\n\2\2\0\12\0\3abc\2\2\377\377\1\5\033]0;t\007\0\2\004\003' \
    >"$out/corpus/raw"
  run "$out" "$out/line_editor_fuzz" -max_len=2048
}

fuzz_expect() {
  local out=build/fuzz-expect
  mkdir -p "$out/corpus"
  build_gcc "$out" fuzz/expect_fuzz.cpp \
    "src/expect/batch.cpp src/expect/channels.cpp src/expect/expectation.cpp
     src/expect/session.cpp src/expect/status.cpp src/expect/text.cpp src/base/error.cpp
     src/flashing/batches.cpp" -lre2 -lglog -lfmt
  # 8 bytes for the cases, 2 for the cut, then the board's text.
  printf '\0\0\0\0\0\0\0\0\0\20root@OpenWrt:/# reboot\nHit any key to stop autoboot:  2 ' \
    >"$out/corpus/reboot"
  printf "\1\2\3\4\5\6\7\10\0\40U-Boot 1.1.4\nstop with 'zel'\nar7240> printenv ipaddr\n%b" \
    'ipaddr=192.168.1.1\nar7240> ' >"$out/corpus/prompt"
  printf "\377\0\377\0\377\0\377\0\0\5type 'tpl' to enter u-boot console\nkestrel> " \
    >"$out/corpus/stop-word"
  printf '\0\0\0\0\0\0\0\0\0\52Bytes transferred = 6946820 (6a0004 hex)\nErased 4 sectors\n%b' \
    'done\nhost 192.168.1.2 is alive\nTransferring control to Linux' >"$out/corpus/download"
  printf '\0\0\0\0\0\0\0\0\0\66CRC32 for 9f050000 ... 9f6a0003 ==> 1a2b3c4d\nkestrel> ' \
    >"$out/corpus/read-back"
  # The dialogue's words, so that mutations reach its patterns (RE2 itself is not instrumented).
  cat >"$out/dialogue.dict" <<'EOF'
"root@"
"Hit any key to stop autoboot"
"stop with '"
"type '"
"' to enter u-boot console"
"ar7240>"
"kestrel>"
"autoboot in"
"serverip=192.168.1.2"
"ipaddr=192.168.1.1"
"host 192.168.1.2 is alive"
"Bytes transferred = 6946820 "
"Bytes transferred = 262144 "
"Erased 4 sectors"
"Erased 1 sectors"
"done"
"board=Zel"
"Transferring control to Linux"
"CRC32 for 9f000000 ... 9f03ffff ==> "
"Unknown command 'crc32' - try 'help'"
"\x0d\x0a"
EOF
  run "$out" "$out/expect_fuzz" -max_len=4096 -dict=dialogue.dict
}

for target in "${targets[@]}"; do
  case "$target" in
    tftp | tftp_server | options | line_editor | expect) ;;
    *)
      echo "unknown target: $target" >&2
      exit 2
      ;;
  esac
done
for target in "${targets[@]}"; do
  "fuzz_$target"
done
if [ ${#findings[@]} -gt 0 ]; then
  printf 'finding: %s\n' "${findings[@]}" >&2
  exit 1
fi

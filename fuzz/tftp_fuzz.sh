#!/usr/bin/env bash
# Builds the file server's packet fuzz target with clang's libFuzzer and runs it for a bounded
# time. Usage: fuzz/tftp_fuzz.sh [seconds, default 60]
# Needs only the packet code, so it builds with clang even where the rest of the tree needs g++.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz-tftp
mkdir -p "$out/corpus"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
  fuzz/tftp_fuzz.cpp src/fileserver/packet.cpp -o "$out/tftp_fuzz"
# Seeds: a plain request, one with options, an ACK, an ERROR and an OACK.
printf '\0\1image.bin\0octet\0' >"$out/corpus/rrq"
printf '\0\1image.bin\0octet\0blksize\0001468\0tsize\0000\0' >"$out/corpus/rrq-options"
printf '\0\4\0\1' >"$out/corpus/ack"
printf '\0\5\0\3disk full\0' >"$out/corpus/error"
printf '\0\6blksize\0001024\0' >"$out/corpus/oack"
"$out/tftp_fuzz" -max_total_time="$seconds" -max_len=600 "$out/corpus"

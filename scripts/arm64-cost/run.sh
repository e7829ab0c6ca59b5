#!/usr/bin/env bash
# Instruction counts of one tracked frame on arm64, by library and function,
# from the builds that scripts/check-arm64.sh leaves in its work folder:
# the arm64 dlopen host runs the plug-in under qemu-aarch64 on the first
# SHORT and on the first LONG frames of the sample, with a qemu plug-in
# counting the instructions of every translated block; the difference,
# divided by LONG - SHORT, is one more tracked frame. Emulated time says
# nothing about a real arm64 processor; instruction counts do, roughly.
#
#   scripts/arm64-cost/run.sh [WORK_DIR [SHORT [LONG]]]   (default build-arm64 1 100)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
work="$(realpath -m "${1:-$repo/build-arm64}")"
short="${2:-1}" long="${3:-100}"
sysroot="${ZEQ_CACHE:-/var/cache/zeqtracker}/sysroot-debian12-arm64"
out="$work/cost"
mkdir -p "$out"
gcc -shared -fPIC -O2 -Wall -Wextra -Werror "$here/tbcount.c" -o "$out/tbcount.so"
for n in "$short" "$long"; do
  # The frames file's header holds the count: keep that many frames.
  python3 - "$work/frames.rgba" "$out/frames-$n.rgba" "$n" <<'PY'
import struct, sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(src, "rb") as f:
    w, h, count = struct.unpack("<iii", f.read(12))
    assert n <= count
    body = f.read(w * h * 4 * n)
with open(dst, "wb") as f:
    f.write(struct.pack("<iii", w, h, n) + body)
PY
  strace=()
  [ "$n" = "$long" ] && strace=(-strace)
  # One OpenCV thread, so that the plug-in's non-atomic counters are exact.
  (cd "$repo" && qemu-aarch64 -L "$sysroot" -E OPENCV_FOR_THREADS_NUM=1 \
     -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu/blas:/usr/lib/aarch64-linux-gnu/lapack:/usr/lib \
     -plugin "$out/tbcount.so,out=$out/run-$n.tb" ${strace[@]+"${strace[@]}"} \
     "$work/host-arm64/zeq_host" "$work/arm64/plugin/libzeqtracker.so" models/zeqTracker.model models/face.xml \
     "$out/frames-$n.rgba" "$out/points-$n.txt") >"$out/stdout-$n.txt" 2>"$out/strace-$n.txt" || true
done
python3 "$here/split.py" "$out/strace-$long.txt" "$out/run-$short.tb" "$out/run-$long.tb" "$short" "$long" "$sysroot"

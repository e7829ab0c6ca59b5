#!/usr/bin/env bash
# Builds the macOS plug-in on Linux: libzeqtracker.dylib, one universal file
# (x86_64 and arm64, macOS 11.0 or later), compiled with zig's clang against a
# static minimal OpenCV cross-built from Debian's source, linked with LLVM's
# ld64.lld (cmake/zig/ld64-link), and proves what can be proved without a Mac:
#
#   scripts/build-macos.sh [WORK_DIR [OUT_DIR]]     build, then check OUT_DIR/libzeqtracker.dylib
#   scripts/build-macos.sh --check DYLIB            only the checks
#
# The checks, each failing the run: both architectures; exactly the exports of
# the Linux library; no library but libSystem and no load command naming a
# path of the build machine, /usr/local or Homebrew; minimum macOS 11.0; an
# ad-hoc code signature on arm64 (Apple silicon runs nothing unsigned); no
# Objective-C metadata and every imported symbol bound to libSystem, so that
# no static initialiser can need a framework at load time.
# The camera exports fail in this build (no AVFoundation can be built here).
# Environment: ZEQ_CACHE (default /var/cache/zeqtracker), ZEQ_JOBS (default 2).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
export ZEQ_CACHE="${ZEQ_CACHE:-/var/cache/zeqtracker}"
cache="$ZEQ_CACHE"
jobs="${ZEQ_JOBS:-2}"
# shellcheck source=scripts/lib-packages.sh
. scripts/lib-packages.sh
# shellcheck source=scripts/lib-macos.sh
. scripts/lib-macos.sh

fail() { echo "build-macos.sh: FAILED: $*" >&2; exit 1; }

# Names of the exports, from the Linux linker's export list.
exports_list() {
  sed -n '/global:/,/local:/p' src/plugin/exports.map | grep -oE '^[[:space:]]+[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort
}

check_dylib() {  # <universal dylib>
  local lib="$1" lipo nm objdump info arch heads dylibs undefined cs
  lipo=$(zeq_llvm_tool llvm-lipo) nm=$(zeq_llvm_tool llvm-nm) objdump=$(zeq_llvm_tool llvm-objdump)
  [ -f "$lib" ] || fail "no $lib"
  info=$("$lipo" -info "$lib")
  echo "$info"
  for arch in x86_64 arm64; do
    grep -qw "$arch" <<<"$info" || fail "$lib has no $arch slice"
  done
  # exports.txt (the Mach-O list) must name the same functions as exports.map.
  diff <(exports_list) <(sed 's/^_//' src/plugin/exports.txt | sort) || fail "exports.txt and exports.map differ"
  for arch in x86_64 arm64; do
    diff <(exports_list) <("$nm" -g --defined-only --arch="$arch" "$lib" | awk '{print $3}' | sed 's/^_//' | sort) \
      || fail "the $arch exports of $lib differ from the Linux export list"
    # Past the first line, which names the file itself.
    heads=$("$objdump" --macho --private-headers --arch="$arch" "$lib" | tail -n +2)
    # The first entry is the library's own install name.
    dylibs=$("$objdump" --macho --dylibs-used --arch="$arch" "$lib" | tail -n +2 | awk '{print $1}' \
             | grep -vx '@rpath/libzeqtracker\.dylib' || true)
    [ "$dylibs" = /usr/lib/libSystem.B.dylib ] || fail "$arch links more than libSystem: $(echo $dylibs)"
    # Paths in load commands (install name, rpaths, dylibs) may not name this machine.
    if grep -E '^[[:space:]]+(name|path) ' <<<"$heads" | grep -vE ' (/usr/lib/libSystem\.B\.dylib|@rpath/libzeqtracker\.dylib) ' \
         | grep .; then
      fail "$arch load commands name paths other than libSystem and @rpath"
    fi
    grep -qE '/usr/local|/opt/homebrew|/var/cache|/work/|/home/|/tmp/' <<<"$heads" && fail "$arch load commands name a build-machine path"
    grep -A4 -E 'cmd LC_BUILD_VERSION' <<<"$heads" | grep -qE '^[[:space:]]+minos 11\.0$' \
      || fail "$arch: no LC_BUILD_VERSION with minos 11.0"
    grep -A4 -E 'cmd LC_BUILD_VERSION' <<<"$heads" | grep -qE '^[[:space:]]+platform (macos|1)$' \
      || fail "$arch: LC_BUILD_VERSION is not for macOS"
    "$objdump" --macho --section-headers --arch="$arch" "$lib" | grep -q '__objc_' \
      && fail "$arch carries Objective-C metadata (the runtime would load classes at start)"
    undefined=$("$nm" -m --undefined-only --arch="$arch" "$lib" | grep -v '(from libSystem)' || true)
    [ -z "$undefined" ] || fail "$arch imports symbols from outside libSystem: $undefined"
    echo "$arch: exports as on Linux ($(exports_list | wc -l)), libSystem only, minos 11.0," \
         "$("$nm" -m --undefined-only --arch="$arch" "$lib" | wc -l) imports all from libSystem," \
         "$(( 16#$("$objdump" --macho --section-headers --arch="$arch" "$lib" | awk '$2 == "__mod_init_func" {print $3}' | head -1) / 8 )) static initialisers"
    # Whose they are (the library keeps its local symbols): OpenCV's, libc++'s, ours.
    echo "  $("$nm" -n --arch="$arch" "$lib" | awk '$3 ~ /^__GLOBAL__(sub_)?I_/ {sub(/^__GLOBAL__(sub_)?I_/, "", $3); printf "%s ", $3}')"
  done
  cs=$("$objdump" --macho --private-headers --arch=arm64 "$lib" | grep -A3 'cmd LC_CODE_SIGNATURE' || true)
  [ -n "$cs" ] || fail "the arm64 slice has no code signature"
  python3 - "$lib" <<'PY' || fail "the arm64 code signature is not ad hoc"
# Reads the arm64 slice's CodeDirectory: its flags must say ad hoc (0x2).
import struct, sys
data = open(sys.argv[1], "rb").read()
magic, n = struct.unpack(">II", data[:8])
assert magic == 0xCAFEBABE, "not a universal file"
for i in range(n):
    cputype, _, offset, size, _ = struct.unpack(">iiIII", data[8 + 20 * i: 28 + 20 * i])
    if cputype != 0x0100000C:
        continue
    s = data[offset: offset + size]
    ncmds = struct.unpack("<I", s[16:20])[0]
    p = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack("<II", s[p:p + 8])
        if cmd == 0x1D:
            dataoff, datasize = struct.unpack("<II", s[p + 8:p + 16])
            blob = s[dataoff:dataoff + datasize]
            count = struct.unpack(">I", blob[8:12])[0]
            for j in range(count):
                btype, boff = struct.unpack(">II", blob[12 + 8 * j: 20 + 8 * j])
                if btype == 0:
                    flags = struct.unpack(">I", blob[boff + 12: boff + 16])[0]
                    print("arm64: code signature ad hoc (CodeDirectory flags 0x%x)" % flags)
                    sys.exit(0 if flags & 0x2 else 1)
        p += cmdsize
sys.exit(1)
PY
  ls -l "$lib"
}

if [ "${1:-}" = --check ]; then
  check_dylib "${2:?usage: build-macos.sh --check DYLIB}"
  exit 0
fi

work="$(realpath -m "${1:-build-package/macos}")"
out="$(realpath -m "${2:-dist/macos-universal}")"
zeq_install_packages cmake llvm lld python3 libeigen3-dev
export ZEQ_ZIG
ZEQ_ZIG="$(zeq_zig)"
slices=()
for arch in x86_64 arm64; do
  opencv=$(scripts/build-opencv.sh "macos-$arch" | tail -1)
  dir="$work/$arch"
  mkdir -p "$dir"
  # zig's cache in the build folder, not in the toolchain's (it grows by gigabytes).
  export ZIG_GLOBAL_CACHE_DIR="$dir/zig-cache" ZIG_LOCAL_CACHE_DIR="$dir/zig-cache"
  { cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/macos-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
          -DZEQ_WERROR=ON -DZEQ_PLUGIN_ONLY=ON -DZEQ_NO_CAMERA=ON \
          -DOpenCV_DIR="$opencv/lib/cmake/opencv4" -DEigen3_DIR=/usr/share/eigen3/cmake \
          -DCMAKE_CXX_LINKER_LAUNCHER="$repo/cmake/zig/ld64-link" \
    && cmake --build "$dir" -j"$jobs" --target zeqtracker; } >"$dir.log" 2>&1 \
    || { tail -30 "$dir.log" >&2; fail "building the plug-in for macOS $arch (log: $dir.log)"; }
  slices+=("$dir/plugin/libzeqtracker.dylib")
done
mkdir -p "$out"
"$(zeq_llvm_tool llvm-lipo)" -create "${slices[@]}" -output "$out/libzeqtracker.dylib"
check_dylib "$out/libzeqtracker.dylib"

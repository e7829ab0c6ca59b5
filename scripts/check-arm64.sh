#!/usr/bin/env bash
# Runs the engine on arm64 for real, under qemu-user: the library, the engine
# and plug-in tests and the dlopen host, all built for Linux aarch64 with
# Debian's cross compiler (same compiler family and instruction set as Apple
# silicon, same code paths: no AVX2). The host's points over the first 100
# frames of the bundled sample must agree with the x86-64 build's (mean
# 0.5 px, the comparison the Windows check uses), and every test must pass.
#
#   scripts/check-arm64.sh [WORK_DIR]          (default build-arm64)
#
# Debian's arm64 OpenCV cannot be installed beside the amd64 one (its GDAL is
# not multi-arch), so the arm64 packages are downloaded and unpacked into a
# folder in the cache (ZEQ_CACHE, default /var/cache/zeqtracker) once.
# Environment: ZEQ_CACHE, ZEQ_JOBS (default 2).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
export ZEQ_CACHE="${ZEQ_CACHE:-/var/cache/zeqtracker}"
cache="$ZEQ_CACHE"
jobs="${ZEQ_JOBS:-2}"
frame_count=100
# shellcheck source=scripts/lib-packages.sh
. scripts/lib-packages.sh
fail() { echo "check-arm64.sh: FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

work="$(realpath -m "${1:-build-arm64}")"
mkdir -p "$work"
zeq_install_packages build-essential cmake g++-aarch64-linux-gnu qemu-user libeigen3-dev libopencv-dev dpkg-dev

sysroot="$cache/sysroot-debian12-arm64"
arm64_packages=(libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-objdetect-dev
                libopencv-video-dev libopencv-calib3d-dev libopencv-videoio-dev libgtest-dev libc6-dev)
if [ ! -f "$sysroot/.complete" ]; then
  step "unpacking Debian's arm64 packages into $sysroot"
  dpkg --print-foreign-architectures | grep -qx arm64 || { zeq_sudo dpkg --add-architecture arm64; zeq_sudo apt-get update -qq; }
  # Every package the named ones depend on, for arm64 only (architecture-
  # independent ones are left out: no library is among them).
  mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
                           --no-replaces --no-enhances "${arm64_packages[@]/%/:arm64}" \
                         | grep -E '^[a-z0-9]' | grep ':arm64$' | sort -u)
  debs="$work/arm64-debs"
  rm -rf "$debs" "$sysroot.tmp" && mkdir -p "$debs" "$sysroot.tmp"
  # Virtual packages have no file to download: ask for those with a candidate.
  mapfile -t real < <(apt-cache policy "${closure[@]}" | awk '/^[a-z0-9].*:$/ {p=$1} /Candidate:/ && $2 != "(none)" {print p}' | tr -d ':' | sed 's/arm64$/:arm64/')
  (cd "$debs" && apt-get download -qq "${real[@]}" >/dev/null) || fail "downloading the arm64 packages"
  for deb in "$debs"/*.deb; do dpkg -x "$deb" "$sysroot.tmp"; done
  rm -rf "$debs" "$sysroot"
  mv "$sysroot.tmp" "$sysroot"
  touch "$sysroot/.complete"
fi

# CMake packages for the unpacked OpenCV and GoogleTest. Debian's own point at
# /usr, and GoogleTest's would put all of the arm64 /usr/include (a second C
# library's headers) before the cross compiler's.
cfg="$work/cmake-packages"
mkdir -p "$cfg/opencv" "$cfg/gtest" "$cfg/include"
ln -sfn "$sysroot/usr/include/gtest" "$cfg/include/gtest"
libdir="$sysroot/usr/lib/aarch64-linux-gnu"
cat >"$cfg/opencv/OpenCVConfig.cmake" <<CMAKE
set(OpenCV_VERSION 4.6.0)
set(OpenCV_INCLUDE_DIRS "$sysroot/usr/include/opencv4")
set(OpenCV_LIBS "")
foreach(m core imgproc imgcodecs objdetect video calib3d videoio features2d flann)
  if(NOT TARGET opencv_\${m})
    add_library(opencv_\${m} SHARED IMPORTED)
    set_target_properties(opencv_\${m} PROPERTIES IMPORTED_LOCATION "$libdir/libopencv_\${m}.so.4.6.0"
                          INTERFACE_INCLUDE_DIRECTORIES "$sysroot/usr/include/opencv4")
  endif()
  list(APPEND OpenCV_LIBS opencv_\${m})
endforeach()
set(OpenCV_FOUND TRUE)
CMAKE
cat >"$cfg/gtest/GTestConfig.cmake" <<CMAKE
find_package(Threads REQUIRED)
foreach(t gtest gtest_main)
  if(NOT TARGET GTest::\${t})
    add_library(GTest::\${t} STATIC IMPORTED)
    set_target_properties(GTest::\${t} PROPERTIES IMPORTED_LOCATION "$libdir/lib\${t}.a"
                          INTERFACE_INCLUDE_DIRECTORIES "$cfg/include" INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
endforeach()
set_property(TARGET GTest::gtest_main APPEND PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
set(GTest_FOUND TRUE)
CMAKE

# Where the emulated loader finds what Debian's alternatives and the packages
# that are not multi-arch put outside the usual folders.
ld_path=LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu/blas:/usr/lib/aarch64-linux-gnu/lapack:/usr/lib

step "the project for Linux aarch64"
arm=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" -DZEQ_ARM64_SYSROOT="$sysroot")
{ cmake -S . -B "$work/arm64" -DCMAKE_BUILD_TYPE=Release -DZEQ_WERROR=ON -DZEQ_BUILD_BENCH=OFF "${arm[@]}" \
        -DOpenCV_DIR="$cfg/opencv" -DGTest_DIR="$cfg/gtest" -DEigen3_DIR=/usr/share/eigen3/cmake \
        -DZEQ_MCS=ZEQ_MCS-NOTFOUND -DZEQ_MONO=ZEQ_MONO-NOTFOUND \
  && cmake --build "$work/arm64" -j"$jobs"; } >"$work/arm64.log" 2>&1 \
  || { tail -30 "$work/arm64.log"; fail "building for arm64 (log: $work/arm64.log)"; }
{ cmake -S tests/windows -B "$work/host-arm64" -DCMAKE_BUILD_TYPE=Release "${arm[@]}" -DOpenCV_DIR="$cfg/opencv" \
  && cmake --build "$work/host-arm64" -j"$jobs" --target zeq_host; } >"$work/host-arm64.log" 2>&1 \
  || { tail -30 "$work/host-arm64.log"; fail "building the arm64 host program"; }
file "$work/arm64/plugin/libzeqtracker.so"

step "the tests under qemu-aarch64"
# qemu's -E sets the variable for the emulated program. zeq-track's tests
# start zeq-track through the same emulator (the toolchain file's), so no
# binfmt_misc entry is needed.
tests_ok=1
(cd "$work/arm64" && QEMU_LD_PREFIX="$sysroot" ctest --output-on-failure -j"$jobs" --timeout 1800) \
  >"$work/ctest.log" 2>&1 || tests_ok=0
grep -E 'tests passed|\*\*\*Failed|Not Run|Timeout' "$work/ctest.log" || true

step "the first $frame_count frames of the sample on x86-64 and on arm64"
{ cmake -S . -B "$work/x86_64" -DCMAKE_BUILD_TYPE=Release -DZEQ_WERROR=ON -DZEQ_PLUGIN_ONLY=ON \
  && cmake --build "$work/x86_64" -j"$jobs" --target zeqtracker \
  && cmake -S tests/windows -B "$work/host-x86_64" -DCMAKE_BUILD_TYPE=Release \
  && cmake --build "$work/host-x86_64" -j"$jobs"; } >"$work/x86_64.log" 2>&1 \
  || { tail -30 "$work/x86_64.log"; fail "building the x86-64 reference"; }
frames="$work/frames.rgba"
"$work/host-x86_64/zeq_decode_frames" samples/address.mp4 "$frame_count" "$frames" || fail "decoding the sample"
"$work/host-x86_64/zeq_host" "$work/x86_64/plugin/libzeqtracker.so" models/zeqTracker.model models/face.xml \
  "$frames" "$work/points-x86_64.txt" || fail "the x86-64 host"
qemu-aarch64 -L "$sysroot" -E "$ld_path" "$work/host-arm64/zeq_host" "$work/arm64/plugin/libzeqtracker.so" models/zeqTracker.model \
  models/face.xml "$frames" "$work/points-arm64.txt" || fail "the arm64 host under qemu"
# The same statuses on every frame, and the points within 0.5 px on average
# (the two builds run different OpenCV code: NEON kernels, and fused
# multiply-adds that GCC forms on arm64, so single points may move more).
python3 - "$work/points-x86_64.txt" "$work/points-arm64.txt" <<'PY' || fail "arm64 points against x86-64"
import math, sys
def read(path):
    return [(int(l.split()[0]), [float(v) for v in l.split()[1:]]) for l in open(path)]
ref, arm = read(sys.argv[1]), read(sys.argv[2])
assert len(ref) == len(arm), "frame counts differ"
bad = [i for i, (r, a) in enumerate(zip(ref, arm)) if r[0] != a[0]]
d = [math.hypot(r[1][k] - a[1][k], r[1][k + 1] - a[1][k + 1])
     for r, a in zip(ref, arm) for k in range(0, len(r[1]), 2)]
mean = sum(d) / len(d) if d else float("inf")
print("arm64 against x86-64 over %d frames: statuses differ on %d, points differ by %.4f px on average, %.4f px at most"
      % (len(ref), len(bad), mean, max(d) if d else float("nan")))
sys.exit(0 if not bad and mean <= 0.5 else 1)
PY
[ "$tests_ok" = 1 ] || fail "arm64 tests (log: $work/ctest.log)"
echo "check-arm64.sh: arm64 tests pass and points agree with x86-64"

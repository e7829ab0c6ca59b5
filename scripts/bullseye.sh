# The Debian 11 (bullseye) build environment for the Linux plug-in (sourced by
# package.sh, not run). Building there with its GCC 10 against its glibc 2.31
# makes a library that loads on glibc 2.31 and newer (Ubuntu 20.04 on), which a
# build on this machine's newer glibc cannot: the static libstdc++ and the C
# library's headers pull in symbol versions as new as the build machine's.
#
# The environment is made once with debootstrap from the Debian archive that
# apt here is configured with, and kept in the cache under a key of its inputs,
# like the OpenCV builds. Inside it the repository is mounted at its own path,
# so build folders and file names mean the same inside and out, and the
# cache's src/ (OpenCV's and libjpeg-turbo's Debian source, fetched here) is
# mounted over the environment's own cache, which holds its OpenCV build.
#
# Needs root (debootstrap, chroot, mount) and: repo, ZEQ_CACHE, ZEQ_JOBS, fail.

bullseye_suite=bullseye
bullseye_floor=2.31
# What the builds and the host tests need inside: the toolchain, OpenCV's and
# the project's build dependencies, the development OpenCV that the dlopen host
# test links (it reads PNGs and writes MJPEG clips) and its face cascade, and Mono to run the binding
# test compiled on this machine.
bullseye_packages=(build-essential cmake dpkg-dev zlib1g-dev libeigen3-dev libgtest-dev libgmock-dev
                   libopencv-dev mono-runtime libmono-corlib4.5-cil libmono-system4.0-cil
                   libmono-system-core4.0-cil opencv-data)
bullseye_fs=""
# The plug-in is built with this machine's Eigen headers (header-only, the ones
# the Windows build uses), mounted here inside: with Debian 11's Eigen 3.3 the
# Linux plug-in's points drift from the DLL's by up to 1.4 px over the sample's
# first 100 frames, with the same Eigen by 0.0001 px.
bullseye_eigen=/opt/eigen3

# The URIs apt here uses for Debian's archive and its security archive.
bullseye_archives() {
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } \
    | sed -nE 's/^URIs:[[:space:]]*//p; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
    | tr ' ' '\n' | sed 's:/*$::'
}

# Unmounts whatever this run mounted inside the environment (innermost first);
# fails rather than leave a mount behind, since a later rebuild removes the folder.
bullseye_unmount() {
  [ -n "$bullseye_fs" ] || return 0
  local m
  for m in $(awk -v p="$bullseye_fs/" 'index($2, p) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if awk -v p="$bullseye_fs/" 'index($2, p) == 1 {found=1} END {exit !found}' /proc/mounts; then
    echo "package.sh: could not unmount everything under $bullseye_fs" >&2
    return 1
  fi
}

# Makes the environment once (cached) and mounts the repository and the
# sources into it until the calling script exits.
bullseye_enter() {
  local key root mirror security
  key=$(printf '%s\n' "$bullseye_suite" "${bullseye_packages[@]}" | sha256sum | cut -c1-12)
  root="$ZEQ_CACHE/debian-$bullseye_suite-$key"
  bullseye_fs="$root/fs"
  trap bullseye_unmount EXIT
  bullseye_unmount
  if [ ! -f "$root/.complete" ]; then
    mirror=$(bullseye_archives | grep -E '/debian$' | head -1)
    security=$(bullseye_archives | grep -E '/debian-security$' | head -1)
    [ -n "$mirror" ] || fail "no Debian archive in apt's sources to make the $bullseye_suite environment from"
    [ -n "$security" ] || security="${mirror}-security"
    zeq_install_packages debootstrap
    echo "making the Debian $bullseye_suite environment in $root from $mirror (log: $root.log)"
    rm -rf "$root"
    mkdir -p "$root"
    {
      debootstrap --variant=minbase "$bullseye_suite" "$bullseye_fs" "$mirror" \
      && printf 'deb %s %s main\n' "$mirror" "$bullseye_suite" "$mirror" "$bullseye_suite-updates" \
                                  "$security" "$bullseye_suite-security" >"$bullseye_fs/etc/apt/sources.list" \
      && cp /etc/resolv.conf "$bullseye_fs/etc/resolv.conf" \
      && chroot "$bullseye_fs" apt-get update \
      && chroot "$bullseye_fs" env DEBIAN_FRONTEND=noninteractive \
           apt-get install -y --no-install-recommends "${bullseye_packages[@]}" \
      && chroot "$bullseye_fs" apt-get clean
    } >"$root.log" 2>&1 || { tail -20 "$root.log"; fail "making the $bullseye_suite environment"; }
    touch "$root/.complete"
  fi
  # Debian's source packages, fetched here once (the environment builds the
  # same OpenCV 4.6 source as the Windows build, not its own older one).
  local src="$ZEQ_CACHE/src" package folder
  mkdir -p "$src"
  for package in opencv:opencv-4.6.0+dfsg libjpeg-turbo:libjpeg-turbo-*; do
    folder=${package#*:}
    package=${package%%:*}
    # shellcheck disable=SC2086
    ls -d "$src"/$folder >/dev/null 2>&1 && continue
    zeq_ensure_deb_src
    (cd "$src" && apt-get source -qq "$package" >&2) || fail "fetching the $package source"
  done
  mkdir -p "$bullseye_fs$repo" "$bullseye_fs/var/cache/zeqtracker/src"
  mount --bind "$repo" "$bullseye_fs$repo"
  mount --bind "$src" "$bullseye_fs/var/cache/zeqtracker/src"
  mkdir -p "$bullseye_fs$bullseye_eigen/include/eigen3" "$bullseye_fs$bullseye_eigen/share/eigen3"
  mount --bind /usr/include/eigen3 "$bullseye_fs$bullseye_eigen/include/eigen3"
  mount --bind /usr/share/eigen3 "$bullseye_fs$bullseye_eigen/share/eigen3"
  mount -t proc proc "$bullseye_fs/proc"
  mount --bind /dev "$bullseye_fs/dev"
}

# Runs a command in the repository's folder inside the environment, with a
# clean environment of its own.
bullseye_run() {
  chroot "$bullseye_fs" /usr/bin/env -i HOME=/root LANG=C.UTF-8 ZEQ_JOBS="$ZEQ_JOBS" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${ZEQ_PLUGIN_PATH:+ZEQ_PLUGIN_PATH="$ZEQ_PLUGIN_PATH"} ${LD_LIBRARY_PATH:+LD_LIBRARY_PATH="$LD_LIBRARY_PATH"} \
    /bin/bash -c 'cd "$1" && shift && exec "$@"' - "$repo" "$@"
}

# The newest glibc symbol version the library needs (from its dynamic symbol table).
glibc_needed() {  # <shared library>
  objdump -T "$1" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)*' | sed 's/GLIBC_//' | sort -uV | tail -1
}

# Fails unless the library loads on the environment's glibc.
glibc_floor_check() {  # <shared library>
  local needed
  needed=$(glibc_needed "$1")
  [ -n "$needed" ] || fail "no GLIBC_ symbol versions in $1"
  echo "newest glibc symbol version in $(basename "$1"): GLIBC_$needed (floor: GLIBC_$bullseye_floor)"
  [ "$(printf '%s\n' "$needed" "$bullseye_floor" | sort -V | tail -1)" = "$bullseye_floor" ] \
    || fail "$(basename "$1") needs GLIBC_$needed, newer than GLIBC_$bullseye_floor: $(objdump -T "$1" | grep -E "GLIBC_$needed" | awk '{print $NF}' | tr '\n' ' ')"
}

# The plug-in, built inside the environment (no compiler launcher there).
bullseye_plugin_build() {  # <build dir> <OpenCV_DIR> [extra cmake args...]
  local dir="$1" opencv="$2"
  shift 2
  { bullseye_run cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZEQ_WERROR=ON -DZEQ_PLUGIN_ONLY=ON \
                 -DOpenCV_DIR="$opencv" -DEigen3_DIR="$bullseye_eigen/share/eigen3/cmake" "$@" \
    && bullseye_run cmake --build "$dir" -j"$ZEQ_JOBS" --target zeqtracker; } >"$dir.log" 2>&1 \
    || { tail -30 "$dir.log"; fail "building $dir in Debian $bullseye_suite"; }
}

# The dlopen host test, built inside the environment against its own OpenCV.
bullseye_host_test_build() {  # <build dir>
  local dir="$1"
  { bullseye_run cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZEQ_WERROR=ON \
    && bullseye_run cmake --build "$dir" -j"$ZEQ_JOBS" --target plugin_host_test; } >"$dir.log" 2>&1 \
    || { tail -30 "$dir.log"; fail "building the host test in Debian $bullseye_suite"; }
}

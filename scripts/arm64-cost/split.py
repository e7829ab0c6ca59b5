#!/usr/bin/env python3
"""Instruction counts of an emulated arm64 run, by library and by function.

  split.py STRACE RUN_SHORT.tb RUN_LONG.tb FRAMES_SHORT FRAMES_LONG [SYSROOT]

The two .tb files come from tbcount.so (guest address of each translation
block, instructions it ran); the two runs are the same program on the first
FRAMES_SHORT and FRAMES_LONG frames, so their difference divided by the
difference in frames is the cost of one more tracked frame, without start-up,
model loading and the first frame's face search. STRACE is qemu's -strace log
of the long run, which tells where the loader put each library (mapped at the
same addresses in both runs: qemu-user does not randomise them).
"""
import bisect
import os
import collections
import re
import subprocess
import sys


def library_bases(strace_path):
    opened, bases = {}, {}
    for line in open(strace_path, errors="replace"):
        m = re.search(r'openat\([^,]*,"([^"]+\.so[^"]*)",[^)]*\) = (\d+)', line)
        if m:
            opened[m.group(2)] = m.group(1)
            continue
        m = re.search(r"mmap\([^,]*,\d+,[^,]*,[^,]*,(\d+),0\) = (0x[0-9a-f]+)", line)
        if m and m.group(1) in opened:
            path = opened.pop(m.group(1))
            bases.setdefault(path, int(m.group(2), 16))
    return bases


def symbols(path, sysroot):
    real = path if not path.startswith("/usr/") and not path.startswith("/lib/") else sysroot + path
    out = []
    for flags in (["--defined-only"], ["-D", "--defined-only"]):
        text = subprocess.run([os.environ.get("NM", "aarch64-linux-gnu-nm"), "-C"] + flags + [real], capture_output=True, text=True).stdout
        for line in text.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                out.append((int(parts[0], 16), parts[2]))
        if out:
            break
    out.sort()
    return [a for a, _ in out], [n for _, n in out]


def read_tb(path):
    counts = collections.Counter()
    for line in open(path):
        a, n = line.split()
        counts[int(a, 16)] += int(n)
    return counts


def main(argv):
    strace, short_tb, long_tb, n_short, n_long = argv[1:6]
    sysroot = argv[6] if len(argv) > 6 else ""
    frames = int(n_long) - int(n_short)
    bases = sorted((b, p) for p, b in library_bases(strace).items())
    starts = [b for b, _ in bases]
    diff = read_tb(long_tb)
    diff.subtract(read_tb(short_tb))
    by_lib, by_fn, syms = collections.Counter(), collections.Counter(), {}
    for addr, n in diff.items():
        i = bisect.bisect_right(starts, addr) - 1
        lib = bases[i][1] if i >= 0 and addr - starts[i] < 1 << 30 else "(program, loader)"
        by_lib[lib.rsplit("/", 1)[-1]] += n
        fn = "?"
        if i >= 0 and lib in dict((p, b) for b, p in bases):
            if lib not in syms:
                syms[lib] = symbols(lib, sysroot)
            addrs, names = syms[lib]
            j = bisect.bisect_right(addrs, addr - starts[i]) - 1
            fn = names[j] if j >= 0 else "?"
        by_fn[(lib.rsplit("/", 1)[-1], fn)] += n
    total = sum(by_lib.values())
    print("instructions per tracked frame: %.2f million (%d frames)" % (total / frames / 1e6, frames))
    print("\nby library:")
    for lib, n in by_lib.most_common(10):
        print("  %5.1f %%  %8.3f M  %s" % (100.0 * n / total, n / frames / 1e6, lib))
    print("\nby function (nearest symbol; OpenCV's libraries only export some):")
    for (lib, fn), n in by_fn.most_common(25):
        print("  %5.1f %%  %8.3f M  %s: %s" % (100.0 * n / total, n / frames / 1e6, lib, fn[:110]))


if __name__ == "__main__":
    main(sys.argv)

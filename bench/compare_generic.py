#!/usr/bin/env python3
"""Times the generic compressor against bzip2 -9, xz -9 and zstd -19 on the
same files in one run: bytes in and out, ratio, MB/s each way, peak memory.

usage: bench/compare_generic.py [--ambrix PATH] [DIR_OR_FILES...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The wider corpus where ORRISK_CORPUS names it, else the repository's testdata/.
SAMPLES = os.environ.get("ORRISK_CORPUS") or os.path.join(ROOT, "testdata")


def run(command, stdin_path, stdout_path):
    """Runs one command from file to file; returns (seconds, peak kB)."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.Popen(command, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed on %s" % (command[0], stdin_path))
    return seconds, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ambrix", default=os.path.join(ROOT, "build", "tools", "frontend", "ambrix"))
    parser.add_argument("paths", nargs="*", default=[os.path.join(SAMPLES, "generic")])
    args = parser.parse_args()

    files = []
    for p in args.paths:
        if os.path.isdir(p):
            # testdata/ keeps each file's compressed forms beside it.
            files += sorted(os.path.join(p, f) for f in os.listdir(p)
                            if os.path.isfile(os.path.join(p, f)) and not f.endswith((".axr", ".tvz", ".mrw")))
        else:
            files.append(p)
    files = [f for f in files if os.path.getsize(f) > 0]

    tools = [
        ("ambrix", [args.ambrix, "-p", "-"], [args.ambrix, "-"]),
        ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
        ("xz -9", ["xz", "-9", "-c", "-T1"], ["xz", "-d", "-c"]),
        ("zstd -19", ["zstd", "-19", "-c", "-q", "--single-thread"], ["zstd", "-d", "-c", "-q"]),
    ]
    work = tempfile.mkdtemp(prefix="bench_generic_")
    print("%-10s %12s %12s %7s %10s %10s %9s" % ("tool", "bytes in", "bytes out", "ratio", "comp MB/s",
                                                 "dec MB/s", "peak MB"))
    try:
        for name, compress, decompress in tools:
            if shutil.which(compress[0]) is None and not os.path.exists(compress[0]):
                print("%-10s missing" % name)
                continue
            total_in = total_out = 0
            t_comp = t_dec = 0.0
            peak = 0
            for f in files:
                packed = os.path.join(work, "packed")
                back = os.path.join(work, "back")
                s, m = run(compress, f, packed)
                t_comp += s
                peak = max(peak, m)
                s, m = run(decompress, packed, back)
                t_dec += s
                peak = max(peak, m)
                with open(f, "rb") as a, open(back, "rb") as b:
                    if a.read() != b.read():
                        raise RuntimeError("%s did not restore %s" % (name, f))
                total_in += os.path.getsize(f)
                total_out += os.path.getsize(packed)
            mb = total_in / 1e6
            print("%-10s %12d %12d %6.2f%% %10.2f %10.2f %9.1f" % (
                name, total_in, total_out, 100.0 * total_out / total_in, mb / t_comp, mb / t_dec, peak / 1024.0))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())

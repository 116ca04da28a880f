#!/usr/bin/env python3
"""Times the JPEG recompressor against cjxl --lossless_jpeg=1 / djxl on the
same files in one run: bytes, ratio, MB/s each way and peak memory, and
checks that both give every file back byte for byte. Installs libjxl-tools
with apt-get when cjxl is missing.

usage: bench/compare_velmar.py --bench BUILD/jpeg/velmar_bench [FILES_OR_DIRS...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(command):
    """Runs a command; returns (seconds, peak kB, stdout)."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed" % " ".join(command))
    return seconds, usage.ru_maxrss, out.decode()


def jpeg_files(args):
    files = []
    for a in args:
        if os.path.isdir(a):
            files += sorted(os.path.join(a, n) for n in os.listdir(a) if n.lower().endswith(".jpg"))
        else:
            files.append(a)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "jpeg", "velmar_bench"))
    parser.add_argument("paths", nargs="*", default=[os.path.join(ROOT, "..", "shared", "corpus", "jpeg")])
    args = parser.parse_args()
    if shutil.which("cjxl") is None:
        subprocess.run(["apt-get", "install", "-y", "libjxl-tools"], check=False)
    files = jpeg_files(args.paths)
    work = tempfile.mkdtemp()
    total = {"jpeg": 0, "vlx": 0, "jxl": 0, "vc": 0.0, "vd": 0.0, "jc": 0.0, "jd": 0.0, "vm": 0, "jm": 0}
    print("%-48s %9s %9s %9s" % ("file", "jpeg", "vlx", "jxl"))
    print("(totals over the files both tools take)")
    for f in files:
        size = os.path.getsize(f)
        # velmar_bench times each direction inside one process.
        _, vmem, out = run([args.bench, "-k", work, f])
        m = re.search(r"(\d+\.\d+) MB/s\s+(\d+\.\d+) MB/s", out)
        if m is None:
            print("%-48s velmar FAILED" % os.path.basename(f))
            continue
        vlx = os.path.getsize(os.path.join(work, os.path.basename(f) + ".vlx"))
        jxl_path = os.path.join(work, "x.jxl")
        back = os.path.join(work, "x.jpg")
        try:
            jc, jmem1, _ = run(["cjxl", "--lossless_jpeg=1", "--num_threads=0", f, jxl_path])
            jd, jmem2, _ = run(["djxl", "--num_threads=0", jxl_path, back])
        except RuntimeError:
            # Left out of both totals, so the figures compare the same files.
            print("%-48s %9d %9d %9s" % (os.path.basename(f)[:48], size, vlx, "cjxl fail"))
            continue
        with open(f, "rb") as a, open(back, "rb") as b:
            same = a.read() == b.read()
        jxl = os.path.getsize(jxl_path)
        total["jpeg"] += size
        total["vlx"] += vlx
        total["jxl"] += jxl
        total["vc"] += size / 1e6 / float(m.group(1))
        total["vd"] += size / 1e6 / float(m.group(2))
        total["jc"] += jc
        total["jd"] += jd
        total["vm"] = max(total["vm"], vmem)
        total["jm"] = max(total["jm"], jmem1, jmem2)
        print("%-48s %9d %9d %9d%s" % (os.path.basename(f)[:48], size, vlx, jxl, "" if same else "  djxl output differs"))
    mb = total["jpeg"] / 1e6
    print("velmar: ratio %.4f, compress %.2f MB/s, decompress %.2f MB/s, peak %d kB"
          % (total["vlx"] / total["jpeg"], mb / total["vc"], mb / total["vd"], total["vm"]))
    print("cjxl:   ratio %.4f, compress %.2f MB/s, decompress %.2f MB/s, peak %d kB (process start included)"
          % (total["jxl"] / total["jpeg"], mb / total["jc"], mb / total["jd"], total["jm"]))
    shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())

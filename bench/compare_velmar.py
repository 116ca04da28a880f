#!/usr/bin/env python3
"""Times the JPEG recompressor against cjxl --lossless_jpeg=1 / djxl on the
same files in one run: bytes, ratio, MB/s each way and peak memory, and
checks that both give every file back byte for byte. Installs libjxl-tools
with apt-get when cjxl is missing.

usage: bench/compare_velmar.py --bench BUILD/jpeg/velmar_bench [--bench OTHER/jpeg/velmar_bench]
                               [--repeats N] [FILES_OR_DIRS...]

With two or more --bench, every file goes through each build in turn, so
that builds are compared in one run on a shared machine; each must write
the same VLX bytes. --repeats passes -r to velmar_bench (the fastest of N).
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
# The wider corpus where ORRISK_CORPUS names it, else the repository's testdata/.
SAMPLES = os.environ.get("ORRISK_CORPUS") or os.path.join(ROOT, "testdata")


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
    parser.add_argument("--bench", action="append")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("paths", nargs="*", default=[os.path.join(SAMPLES, "jpeg")])
    args = parser.parse_args()
    benches = args.bench or [os.path.join(ROOT, "build", "jpeg", "velmar_bench")]
    if shutil.which("cjxl") is None:
        subprocess.run(["apt-get", "install", "-y", "libjxl-tools"], check=False)
    files = jpeg_files(args.paths)
    work = tempfile.mkdtemp()
    keep = [os.path.join(work, "bench%d" % i) for i in range(len(benches))]
    for k in keep:
        os.mkdir(k)
    velmar = [{"vlx": 0, "vc": 0.0, "vd": 0.0, "vm": 0} for _ in benches]
    total = {"jpeg": 0, "jxl": 0, "jc": 0.0, "jd": 0.0, "jm": 0}
    print("%-48s %9s %9s %9s" % ("file", "jpeg", "vlx", "jxl"))
    print("(totals over the files both tools take)")
    for f in files:
        size = os.path.getsize(f)
        name = os.path.basename(f)
        # velmar_bench times each direction inside one process.
        results = []
        for bench, k in zip(benches, keep):
            _, vmem, out = run([bench, "-r", str(args.repeats), "-k", k, f])
            m = re.search(r"(\d+\.\d+) MB/s\s+(\d+\.\d+) MB/s", out)
            results.append((m, vmem))
        if any(m is None for m, _ in results):
            print("%-48s velmar FAILED" % name[:48])
            continue
        vlx_bytes = []
        for k in keep:
            with open(os.path.join(k, name + ".vlx"), "rb") as v:
                vlx_bytes.append(v.read())
        if any(b != vlx_bytes[0] for b in vlx_bytes):
            print("%-48s builds wrote different VLX files" % name[:48])
        vlx = len(vlx_bytes[0])
        jxl_path = os.path.join(work, "x.jxl")
        back = os.path.join(work, "x.jpg")
        try:
            jc, jmem1, _ = run(["cjxl", "--lossless_jpeg=1", "--num_threads=0", f, jxl_path])
            jd, jmem2, _ = run(["djxl", "--num_threads=0", jxl_path, back])
        except RuntimeError:
            # Left out of both totals, so the figures compare the same files.
            print("%-48s %9d %9d %9s" % (name[:48], size, vlx, "cjxl fail"))
            continue
        with open(f, "rb") as a, open(back, "rb") as b:
            same = a.read() == b.read()
        jxl = os.path.getsize(jxl_path)
        total["jpeg"] += size
        total["jxl"] += jxl
        total["jc"] += jc
        total["jd"] += jd
        total["jm"] = max(total["jm"], jmem1, jmem2)
        for v, (m, vmem), data in zip(velmar, results, vlx_bytes):
            v["vlx"] += len(data)
            v["vc"] += size / 1e6 / float(m.group(1))
            v["vd"] += size / 1e6 / float(m.group(2))
            v["vm"] = max(v["vm"], vmem)
        print("%-48s %9d %9d %9d%s" % (name[:48], size, vlx, jxl, "" if same else "  djxl output differs"))
    mb = total["jpeg"] / 1e6
    if mb == 0:
        print("no file taken by both tools")
        shutil.rmtree(work)
        return 1
    jc = mb / total["jc"]
    jd = mb / total["jd"]
    for bench, v in zip(benches, velmar):
        label = "velmar" if len(benches) == 1 else "velmar (%s)" % bench
        print("%s: ratio %.4f, compress %.2f MB/s (%.2fx cjxl), decompress %.2f MB/s (%.2fx djxl), peak %d kB"
              % (label, v["vlx"] / total["jpeg"], mb / v["vc"], mb / v["vc"] / jc, mb / v["vd"], mb / v["vd"] / jd,
                 v["vm"]))
    print("cjxl:   ratio %.4f, compress %.2f MB/s, decompress %.2f MB/s, peak %d kB (process start included)"
          % (total["jxl"] / total["jpeg"], jc, jd, total["jm"]))
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Adds a folder to a new orrisk archive and extracts it again, next to
7z a -mx=9 and tar -c | xz -9 on the same files, in one run: total bytes,
ratio and MB/s each way. Tools that are not installed are skipped.

usage: archive/compare_archive.py [--orrisk PATH] [DIR]
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(command, cwd, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def same_tree(a, b):
    for d, _, fs in os.walk(a):
        for f in fs:
            p = os.path.join(d, f)
            q = os.path.join(b, os.path.relpath(p, a))
            if not os.path.exists(q) or not filecmp.cmp(p, q, shallow=False):
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orrisk", default=os.path.join(ROOT, "build", "archive", "orrisk"))
    parser.add_argument("folder", nargs="?", default=os.path.join(ROOT, "..", "shared", "corpus"))
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    total = tree_bytes(folder)
    name = os.path.basename(folder.rstrip("/"))
    parent = os.path.dirname(folder.rstrip("/"))
    quiet = {"stderr": subprocess.DEVNULL, "stdout": subprocess.DEVNULL}
    rows = []
    with tempfile.TemporaryDirectory() as work:
        def measure(label, pack, unpack, archive):
            out = os.path.join(work, label.split()[0] + "_out")
            os.mkdir(out)
            t_pack = pack(archive)
            size = os.path.getsize(archive)
            t_unpack = unpack(archive, out)
            ok = same_tree(folder, os.path.join(out, name))
            rows.append((label, size, t_pack, t_unpack, ok))

        orrisk = os.path.abspath(args.orrisk)
        measure("orrisk (verify on add)",
                lambda a: timed([orrisk, "a", "-np", a, name], parent, **quiet),
                lambda a, out: timed([orrisk, "x", "-np", a], out, **quiet),
                os.path.join(work, "corpus.oxa"))
        seven = shutil.which("7z") or shutil.which("7zz") or shutil.which("7za")
        if seven:
            measure("7z a -mx=9",
                    lambda a: timed([seven, "a", "-mx=9", a, name], parent, **quiet),
                    lambda a, out: timed([seven, "x", a], out, **quiet),
                    os.path.join(work, "corpus.7z"))
        else:
            print("7z not installed: skipped", file=sys.stderr)
        if shutil.which("xz"):
            measure("tar -c | xz -9",
                    lambda a: timed(["sh", "-c", "tar -cf - '%s' | xz -9 -T1 > '%s'" % (name, a)], parent),
                    lambda a, out: timed(["sh", "-c", "xz -d -c '%s' | tar -xf -" % a], out),
                    os.path.join(work, "corpus.tar.xz"))
    print("%d bytes in %s" % (total, folder))
    print("%-24s %12s %8s %12s %12s %s" % ("tool", "bytes", "ratio", "pack MB/s", "unpack MB/s", "identical"))
    for label, size, t_pack, t_unpack, ok in rows:
        print("%-24s %12d %7.2f%% %12.2f %12.2f %s" % (label, size, 100.0 * size / total, total / 1e6 / t_pack,
                                                     total / 1e6 / t_unpack, "yes" if ok else "NO"))


if __name__ == "__main__":
    main()

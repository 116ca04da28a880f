#!/usr/bin/env python3
"""Adds a folder to a new orrisk archive and extracts it again, next to
7z a -mx=9 and tar -c | xz -9 on the same files, in one run: total bytes,
ratio and MB/s each way. Tools that are not installed are skipped. Then
orrisk once per -j setting, the runs taken in turn so that a busy machine
weighs on all of them alike: seconds each way and the gain over -j1.
Last, orrisk a -u over an unchanged tree of many small files on one core,
which has nothing to convert and must decide from sizes and times alone:
its seconds against the 2 s it may take, and whether the archive file was
left as it was.

usage: bench/compare_archive.py [--orrisk PATH] [--jobs 1,2,4,8] [--rounds N]
                                [--update-files N] [--update-only] [DIR]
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
# The wider corpus where ORRISK_CORPUS names it, else the repository's testdata/.
SAMPLES = os.environ.get("ORRISK_CORPUS") or os.path.join(ROOT, "testdata")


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


def one_core():
    """Pins the child to the first processor this process may use."""
    first = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {first})


def archive_identity(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


def time_update(orrisk, files, rounds, work):
    """Seconds of the fastest a -u run over an unchanged tree of `files`
    small files, and whether every run left the archive file untouched."""
    tree = os.path.join(work, "collection")
    per_folder = 100
    for i in range(files):
        folder = os.path.join(tree, "f%03d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "n%05d.txt" % i), "w") as f:
            f.write("note %d of the collection\n" % i)
    archive = os.path.join(work, "collection.oxa")
    quiet = {"stderr": subprocess.DEVNULL, "stdout": subprocess.DEVNULL}
    t_add = timed([orrisk, "a", "-np", "-q", archive, "collection"], work, **quiet)
    before = archive_identity(archive)
    best = float("inf")
    for _ in range(rounds):
        best = min(best, timed([orrisk, "a", "-np", "-q", "-u", "-j1", archive, "collection"], work,
                               preexec_fn=one_core, **quiet))
    return t_add, best, archive_identity(archive) == before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orrisk", default=os.path.join(ROOT, "build", "archive", "orrisk"))
    parser.add_argument("--jobs", default="1,2,4,8,%d" % (os.cpu_count() or 1),
                        help="comma-separated -j settings to time against -j1")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each setting; the fastest counts")
    parser.add_argument("--update-files", type=int, default=10000,
                        help="small files in the tree that a -u run finds unchanged")
    parser.add_argument("--update-only", action="store_true", help="time only the -u run")
    parser.add_argument("folder", nargs="?", default=SAMPLES)
    args = parser.parse_args()
    orrisk = os.path.abspath(args.orrisk)
    with tempfile.TemporaryDirectory() as work:
        t_add, t_update, untouched = time_update(orrisk, args.update_files, args.rounds, work)
    update_lines = [
        "orrisk a -u over %d unchanged small files (fastest of %d rounds, -j1 on one core)" %
        (args.update_files, args.rounds),
        "  first add (all processors): %.2f s; update: %.3f s (limit 2 s: %s); archive untouched: %s" %
        (t_add, t_update, "ok" if t_update < 2.0 else "TOO SLOW", "yes" if untouched else "NO"),
    ]
    if args.update_only:
        print("\n".join(update_lines))
        return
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

        measure("orrisk -j1 (verify on add)",
                lambda a: timed([orrisk, "a", "-np", "-j1", a, name], parent, **quiet),
                lambda a, out: timed([orrisk, "x", "-np", "-j1", a], out, **quiet),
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
        jobs = sorted(set([1] + [int(j) for j in args.jobs.split(",") if j.strip()]))
        best = {j: [float("inf"), float("inf")] for j in jobs}
        same = {j: True for j in jobs}
        for r in range(args.rounds):
            for j in jobs:
                archive = os.path.join(work, "j%d.oxa" % j)
                out = os.path.join(work, "j%d_out" % j)
                if os.path.exists(archive):
                    os.remove(archive)
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                t_pack = timed([orrisk, "a", "-np", "-j%d" % j, archive, name], parent, **quiet)
                t_unpack = timed([orrisk, "x", "-np", "-j%d" % j, archive], out, **quiet)
                same[j] = same[j] and same_tree(folder, os.path.join(out, name))
                best[j][0] = min(best[j][0], t_pack)
                best[j][1] = min(best[j][1], t_unpack)
    print("%d bytes in %s" % (total, folder))
    print("%-24s %12s %8s %12s %12s %s" % ("tool", "bytes", "ratio", "pack MB/s", "unpack MB/s", "identical"))
    for label, size, t_pack, t_unpack, ok in rows:
        print("%-24s %12d %7.2f%% %12.2f %12.2f %s" % (label, size, 100.0 * size / total, total / 1e6 / t_pack,
                                                     total / 1e6 / t_unpack, "yes" if ok else "NO"))
    print()
    print("orrisk by -j setting (fastest of %d rounds, %d processors online)" % (args.rounds, os.cpu_count() or 1))
    print("%-6s %10s %10s %10s %10s %s" % ("-j", "add s", "extract s", "add gain", "extr gain", "identical"))
    base_pack, base_unpack = best[1]
    for j in jobs:
        t_pack, t_unpack = best[j]
        print("%-6d %10.2f %10.2f %9.2fx %9.2fx %s" % (j, t_pack, t_unpack, base_pack / t_pack, base_unpack / t_unpack,
                                                       "yes" if same[j] else "NO"))
    print()
    print("\n".join(update_lines))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times the image recompressor next to other lossless coders on the same
files in one run: bytes, ratio and MB/s each way per coder, over the files
each coder takes (cjxl -d 0 -e 3 / djxl on PNM, cwebp -lossless / dwebp on
8-bit RGB PPM, pbmtojbg / jbgtopbm on PBM, xz -9 and zstd -19 on all).
Coders that are not installed are left out. Glimmet is timed inside one
process by glimmet_bench; the others include their process start.

usage: image/compare_glimmet.py [--bench BUILD/image/glimmet_bench] [FILES_OR_DIRS...]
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


def timed(command, stdin=None, stdout=None):
    start = time.perf_counter()
    result = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        raise RuntimeError(" ".join(command))
    return time.perf_counter() - start


def is_8bit_rgb_ppm(path, head):
    return head[:2] == b"P6" and re.match(rb"P6\s+(#[^\n]*\n\s*)*\d+\s+(#[^\n]*\n\s*)*\d+\s+(#[^\n]*\n\s*)*255\s", head)


def stream_pair(tool_c, tool_d):
    """Coders that read standard input and write standard output."""
    def run(src, packed, back):
        with open(src, "rb") as i, open(packed, "wb") as o:
            c = timed(tool_c, stdin=i, stdout=o)
        with open(packed, "rb") as i, open(back, "wb") as o:
            d = timed(tool_d, stdin=i, stdout=o)
        return c, d
    return run


def file_pair(tool_c, tool_d):
    """Coders that take input and output paths."""
    def run(src, packed, back):
        c = timed(tool_c + [src, packed])
        d = timed(tool_d + [packed, back])
        return c, d
    return run


CODERS = [
    # name, program, accepts(path, head), runner, suffix of the restored file
    ("cjxl", "cjxl", lambda p, h: h[:2] in (b"P5", b"P6"),
     file_pair(["cjxl", "-d", "0", "-e", "3", "--num_threads=0", "--quiet"], ["djxl", "--num_threads=0", "--quiet"]),
     ".ppm"),
    ("cwebp", "cwebp", is_8bit_rgb_ppm,
     lambda s, p, b: (timed(["cwebp", "-quiet", "-lossless", s, "-o", p]), timed(["dwebp", "-quiet", p, "-ppm", "-o", b])),
     ".ppm"),
    ("pbmtojbg", "pbmtojbg", lambda p, h: h[:2] == b"P4", file_pair(["pbmtojbg"], ["jbgtopbm"]), ".pbm"),
    ("xz -9", "xz", lambda p, h: True, stream_pair(["xz", "-9", "-c", "-T1"], ["xz", "-d", "-c"]), ""),
    ("zstd -19", "zstd", lambda p, h: True, stream_pair(["zstd", "-19", "-c", "-q"], ["zstd", "-d", "-c", "-q"]), ""),
]


def image_files(paths):
    files = []
    for a in paths:
        if os.path.isdir(a):
            files += sorted(os.path.join(a, n) for n in os.listdir(a)
                            if os.path.isfile(os.path.join(a, n)) and n != "README.md" and not n.endswith(".gmv"))
        else:
            files.append(a)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "image", "glimmet_bench"))
    parser.add_argument("paths", nargs="*", default=[os.path.join(SAMPLES, "image")])
    args = parser.parse_args()
    files = image_files(args.paths)
    work = tempfile.mkdtemp()
    out = subprocess.run([args.bench, "-k", work] + files, stdout=subprocess.PIPE, check=True).stdout.decode()
    glimmet = {}
    for line in out.splitlines():
        m = re.match(r"(\S+)\s+(\d+)\s+(\d+)\s+\S+\s+(\d+\.\d+) MB/s\s+(\d+\.\d+) MB/s(.*)", line)
        if m:
            glimmet[m.group(1)] = (int(m.group(2)), int(m.group(3)), float(m.group(4)), float(m.group(5)),
                                   m.group(6).strip())
    coders = [c for c in CODERS if shutil.which(c[1])]
    missing = [c[0] for c in CODERS if not shutil.which(c[1])]
    print("%-38s %9s %9s" % ("file", "bytes", "glimmet") + "".join(" %9s" % c[0][:9] for c in coders))
    totals = {name: [0, 0, 0.0, 0.0] for name in ["glimmet"] + [c[0] for c in coders]}
    pair_totals = {c[0]: [0, 0] for c in coders}  # glimmet bytes on the files the coder takes
    for f in files:
        base = os.path.basename(f)
        with open(f, "rb") as h:
            head = h.read(64)
        size = os.path.getsize(f)
        row = "%-38s %9d" % (base[:38], size)
        g = glimmet.get(base)
        if g is None:
            row += " %9s" % "refused"
        else:
            row += " %9d" % g[1] + ("  " + g[4] if g[4] else "")
            t = totals["glimmet"]
            t[0] += size
            t[1] += g[1]
            t[2] += size / 1e6 / g[2]
            t[3] += size / 1e6 / g[3]
        for name, _, accepts, runner, suffix in coders:
            if g is None or not accepts(f, head):
                row += " %9s" % "-"
                continue
            packed = os.path.join(work, "x.packed")
            back = os.path.join(work, "x.back" + suffix)
            try:
                c, d = runner(f, packed, back)
            except RuntimeError:
                row += " %9s" % "failed"
                continue
            with open(f, "rb") as a, open(back, "rb") as b:
                same = a.read() == b.read()
            n = os.path.getsize(packed)
            row += " %9d%s" % (n, "" if same else "*")
            t = totals[name]
            t[0] += size
            t[1] += n
            t[2] += c
            t[3] += d
            pair_totals[name][0] += g[1]
            pair_totals[name][1] += n
        print(row)
    print("(* restored file differs from the input, e.g. a header written differently)")
    for name, t in totals.items():
        if t[0] == 0:
            continue
        mb = t[0] / 1e6
        line = "%-9s %10d -> %10d bytes, ratio %.4f, compress %7.2f MB/s, decompress %7.2f MB/s" % (
            name, t[0], t[1], t[1] / t[0], mb / t[2], mb / t[3])
        if name in pair_totals:
            line += "   (glimmet on the same files: %d bytes)" % pair_totals[name][0]
        print(line)
    if missing:
        print("not installed: " + ", ".join(missing))
    shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the files of this folder that are cut from the wider corpus.

Usage: derive.py CORPUS_DIR. Every other file here is a corpus file copied
unchanged; see README.md for where each one comes from.
"""
import struct
import sys
from pathlib import Path

corpus = Path(sys.argv[1])
here = Path(__file__).resolve().parent


def pnm_crop(src, dst, width, height):
    data = (corpus / src).read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maxval; no comments in these files
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, full_width, maxval = fields[0], int(fields[1]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    sample = 2 if maxval > 255 else 1
    stride = full_width * channels * sample
    rows = [data[pos + y * stride:pos + y * stride + width * channels * sample] for y in range(height)]
    header = b"%s\n%d %d\n%d\n" % (magic, width, height, maxval)
    (here / dst).write_bytes(header + b"".join(rows))


def bmp_crop(src, dst, width, height):
    """A crop of a BMP of 16, 24 or 32 bits per pixel with a Windows header of 40 bytes or more."""
    data = bytearray((corpus / src).read_bytes())
    offset, full_width = struct.unpack_from("<I", data, 10)[0], struct.unpack_from("<i", data, 18)[0]
    pixel = struct.unpack_from("<H", data, 28)[0] // 8
    stride, new_stride = (full_width * pixel + 3) // 4 * 4, (width * pixel + 3) // 4 * 4
    # Rows are stored bottom up: the first rows stored are the bottom of the picture.
    rows = [data[offset + y * stride:offset + y * stride + width * pixel].ljust(new_stride, b"\0")
            for y in range(height)]
    head = data[:offset]
    struct.pack_into("<I", head, 2, offset + new_stride * height)
    struct.pack_into("<ii", head, 18, width, height)
    struct.pack_into("<I", head, 34, new_stride * height)
    (here / dst).write_bytes(bytes(head) + b"".join(rows))


def hdr_crop(src, dst, width, height):
    data = (corpus / src).read_bytes()
    size_line = data.index(b"-Y ")
    pixels = data.index(b"\n", size_line) + 1
    full_width = int(data[size_line:pixels].split()[3])
    rows = [data[pixels + y * full_width * 4:pixels + (y * full_width + width) * 4] for y in range(height)]
    (here / dst).write_bytes(data[:size_line] + b"-Y %d +X %d\n" % (height, width) + b"".join(rows))


def mp3_frames(src, dst, count, change=None):
    """The first `count` MPEG-1 frames (any layer) from the first sync word, each header changed by `change`."""
    data = (corpus / src).read_bytes()
    pos = data.index(b"\xff")
    out = bytearray()
    rates = {1: [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
             2: [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
             3: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]}
    for _ in range(count):
        layer = 4 - ((data[pos + 1] >> 1) & 3)
        rate = rates[layer][data[pos + 2] >> 4] * 1000
        frequency = [44100, 48000, 32000][(data[pos + 2] >> 2) & 3]
        padding = (data[pos + 2] >> 1) & 1
        length = (12 * rate // frequency + padding) * 4 if layer == 1 else 144 * rate // frequency + padding
        frame = bytearray(data[pos:pos + length])
        if change:
            change(frame)
        out += frame
        pos += length
    (here / dst).write_bytes(bytes(out))


def free_format(frame):
    frame[2] &= 0x0F


pnm_crop("image/ppm8-800x533.ppm", "image/ppm8-200x150-crop.ppm", 200, 150)
pnm_crop("image/ppm16-480x360.ppm", "image/ppm16-160x120-crop.ppm", 160, 120)
pnm_crop("image/pgm-maxval1000-500x375.pgm", "image/pgm-maxval1000-200x150-crop.pgm", 200, 150)
pnm_crop("image/pgm8-800x600.pgm", "image/pgm8-320x240-crop.pgm", 320, 240)
bmp_crop("image/bmp16-rgb565-500x375.bmp", "image/bmp16-rgb565-160x120-crop.bmp", 160, 120)
bmp_crop("image/bmp32-400x300-bitfields-v5header.bmp", "image/bmp32-bitfields-v5header-100x75-crop.bmp", 100, 75)
hdr_crop("image/hdr-flat-512x384.hdr", "image/hdr-flat-128x96-crop.hdr", 128, 96)
mp3_frames("mp3/real-hierbinich-midstream-reservoir.mp3", "mp3/real-hierbinich-midstream-reservoir-60frames.mp3", 60)
mp3_frames("mp3/lame-cbr192-48khz.mp3", "mp3/lame-cbr192-48khz-60frames.mp3", 60)
mp3_frames("mp3/lame-cbr96-32khz.mp3", "mp3/lame-cbr96-32khz-60frames.mp3", 60)
mp3_frames("mp3/lame-cbr192-dual-channel.mp3", "mp3/lame-cbr192-dual-channel-60frames.mp3", 60)
mp3_frames("mp3/lame-cbr32-mono-speech.mp3", "mp3/lame-cbr32-mono-speech-120frames.mp3", 120)
mp3_frames("mp3/ffmpeg-libshine-128.mp3", "mp3/ffmpeg-libshine-128-60frames.mp3", 60)
mp3_frames("mp3/refuse/mpeg1-layer2.mp3", "mp3/refuse/mpeg1-layer2-64frames.mp3", 64)
mp3_frames("mp3/real-emacspeak-cbr128-joint.mp3", "mp3/refuse/free-format-bitrate0.mp3", 40, free_format)
junk = (here / "image/pgm8-320x240-crop.pgm").read_bytes() + b"junk after the image\n"
(here / "image/refuse/pgm8-320x240-junk-after.pgm").write_bytes(junk)
above = bytearray((here / "image/pgm-maxval1000-200x150-crop.pgm").read_bytes())
sample = len(above) - 2 * (200 * 150) + 2 * (75 * 200 + 66)  # row 75, column 66
above[sample:sample + 2] = (1001).to_bytes(2, "big")
(here / "image/refuse/pgm-maxval1000-sample1001-crop.pgm").write_bytes(bytes(above))
ascii = (corpus / "image/refuse/ppm-ascii-p3.ppm").read_bytes().split()
numbers = ascii[4:4 + 200 * 20 * 3]
lines = [b" ".join(numbers[i:i + 12]) for i in range(0, len(numbers), 12)]
(here / "image/refuse/ppm-ascii-p3-200x20-crop.ppm").write_bytes(b"P3\n200 20\n255\n" + b"\n".join(lines) + b"\n")
(here / "generic/random-64KiB.bin").write_bytes((corpus / "generic/random-1MiB.bin").read_bytes()[:65536])
(here / "generic/zeros-64KiB.bin").write_bytes((corpus / "generic/zeros-1MiB.bin").read_bytes()[:65536])

#!/usr/bin/env python3
"""make_inputs.py - makes the stored inputs of the calls, update, write, codec and fax targets from
small interop files (../shared/corpus, corpus2 and corpus3) and a few hand-made scripts and files,
and the read target's files with holes.

Run from the repository: python3 fuzz/make_inputs.py SHARED_DIR.  The files it writes under
fuzz/corpus/ are committed; this script only documents how they were made."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Small files of every codec and layout the reader knows, plus a few of other codecs and
# layouts, whose directories still exercise the reader.
FILES = [
    "corpus/gray16_lzw-pred2_MM_w2.tif",
    "corpus/gray8_packbits_MM_w7.tif",
    "corpus/pal4_lzw_MM_w7.tif",
    "corpus/derived_fillorder2_bilevel_none_MM_w7.tif",
    "corpus/gray4_none_MM_w13.tif",
    "corpus/gray16_packbits_II_w1.tif",
    "corpus/rgba8_packbits_MM_w7.tif",
    "corpus/rgba8_none_II_w13.tif",
    "corpus/planar2_rgb8_none_II.tif",
    "corpus/multi3_bilevel_pal8_gray16_MM.tif",
    "corpus/rgba8_lzw-pred2_II_w64.tif",
    "corpus2/bilevel_t6_II_w7.tif",
    "corpus2/gray8_deflate_MM_w7.tif",
    "corpus2/tiled_pal4_lzw_II_w51h35_t32x32.tif",
    "corpus2/multi3_t6_none_lzw_MM.tif",
    "corpus2/derived_deflatepred16_rgb16_deflate_II_w13.tif",
    "corpus2/go_pal8_deflate_II_w13.tif",
    # subsampled YCbCr in planes, LZW: the chroma rows made from planes
    "corpus3/files/twelvemonkeys__tiff_planar-yuv420-jpeg-lzw.tif",
]

# Scripts of the calls target (one op byte, then its arguments).
CALL_SCRIPTS = {
    "forward": bytes([1, 0, 0, 0, 63, 1, 40, 0, 1, 63]),
    "backward": bytes([2, 12, 0, 0, 15, 0, 3, 0, 0, 0, 5, 0, 0]),
    "strips": bytes([3, 0, 0, 0, 0, 4, 1, 0, 100, 0, 3, 1, 0, 5, 0, 11]),
    "directories": bytes([6, 1, 0, 0, 0, 20, 5, 2, 0, 5, 0, 5, 0, 11, 6, 6]),
    "faults": bytes([8, 3, 1, 0, 0, 0, 10, 9, 2, 0, 0, 0, 9, 0x81, 3, 0, 0, 0, 0, 10, 5, 1, 7, 30]),
}

# Scripts of the write-side targets: ops of write_script.h (op % 16).
def field(index, *args):
    return bytes([0, index]) + bytes(args)

# Rows of FieldInfoTable, which AnyTag indexes.
WIDTH, LENGTH, BITS, COMPRESSION, SAMPLES, ROWS, PLANAR, ARTIST, PREDICTOR = (
    3, 5, 7, 8, 21, 22, 30, 46, 48)
WRITE_SCRIPTS = {
    # 8x8 grey, then the whole image, then the directory
    "gray8": field(WIDTH, 255, 8, 0) + field(LENGTH, 255, 8, 0) + field(BITS, 14) +
             field(PLANAR, 2) + bytes([3, 1, 7]),
    # 16x4 RGB in LZW with differencing, two strips, closed by the flush
    "rgb-lzw": field(WIDTH, 255, 16, 0) + field(LENGTH, 255, 4, 0) + field(BITS, 14) +
               field(SAMPLES, 6) + field(PLANAR, 2) + field(COMPRESSION, 255, 5, 0) +
               field(PREDICTOR, 4) + field(ROWS, 4) + bytes([3, 3]),
    # planar PackBits with a raw and an encoded strip and two directories
    "planar-strips": field(WIDTH, 255, 9, 0) + field(LENGTH, 255, 3, 0) + field(BITS, 14) +
                     field(SAMPLES, 6) + field(PLANAR, 4) + field(COMPRESSION, 255, 5, 0x80) +
                     bytes([5, 0, 0, 10, 0, 1, 2, 6, 1, 0, 20, 0, 1, 2, 7]) +
                     field(WIDTH, 2) + field(LENGTH, 2) + field(PLANAR, 2) + bytes([3, 2, 8]),
    # 16x4 RGB in Zstandard with differencing, two strips (Compression 50000 is
    # no value the script's edges hold)
    "rgb-zstd": field(WIDTH, 255, 16, 0) + field(LENGTH, 255, 4, 0) + field(BITS, 14) +
                field(SAMPLES, 6) + field(PLANAR, 2) + field(COMPRESSION, 255, 0x50, 0xC3) +
                field(PREDICTOR, 4) + field(ROWS, 4) + bytes([3, 3]),
    # 16-bit grey in LZW and 16-bit RGB in Deflate, both differenced
    "gray16-lzw": field(WIDTH, 255, 16, 0) + field(LENGTH, 255, 4, 0) + field(BITS, 22) +
                  field(PLANAR, 2) + field(COMPRESSION, 255, 5, 0) + field(PREDICTOR, 4) +
                  field(ROWS, 4) + bytes([3, 3]),
    "rgb16-deflate": field(WIDTH, 255, 9, 0) + field(LENGTH, 255, 3, 0) + field(BITS, 22) +
                     field(SAMPLES, 6) + field(PLANAR, 2) + field(COMPRESSION, 255, 8, 0) +
                     field(PREDICTOR, 4) + bytes([3, 5]),
    # 16x4 RGB in WebP (50001), one strip
    "rgb-webp": field(WIDTH, 255, 16, 0) + field(LENGTH, 255, 4, 0) + field(BITS, 14) +
                field(SAMPLES, 6) + field(PLANAR, 2) + field(COMPRESSION, 255, 0x51, 0xC3) +
                bytes([3, 3]),
}


def read_tiff(data):
    order = "<" if data[:2] == b"II" else ">"
    (first,) = struct.unpack_from(order + "I", data, 4)
    (n,) = struct.unpack_from(order + "H", data, first)
    fields = {}
    for i in range(n):
        tag, typ, count, value = struct.unpack_from(order + "HHII", data, first + 2 + 12 * i)
        width = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8}.get(typ, 1)
        if count * width <= 4:
            raw = data[first + 10 + 12 * i: first + 14 + 12 * i]
        else:
            raw = data[value: value + count * width]
        fmt = {1: "B", 3: "H", 4: "I"}.get(typ)
        if fmt:
            fields[tag] = list(struct.unpack_from(order + fmt * count, raw))
    return order, fields


def codec_seed(data):
    order, f = read_tiff(data)
    schemes = {1: 0, 5: 1, 32773: 2, 8: 3, 32946: 4}  # the registry's order
    compression = f.get(259, [1])[0]
    if compression not in schemes or 322 in f:  # tiles are not strips
        return None
    bits = f.get(258, [1])[0]
    bits_index = {1: 0, 2: 1, 4: 2, 8: 3, 16: 5}.get(bits)
    width, length = f[256][0], min(f[257][0], 64)
    samples, planar = f.get(277, [1])[0], f.get(284, [1])[0]
    rows = f.get(278, [0xFFFFFFFF])[0]
    if bits_index is None or width > 2048 or samples > 4:
        return None
    b0 = schemes[compression] | (0x80 if f.get(317, [1])[0] == 2 else 0)
    b1 = bits_index | (0x80 if f.get(266, [1])[0] == 2 else 0) | (0x40 if order == ">" else 0)
    b2 = (samples - 1) | (0x80 if planar == 2 else 0)
    b6 = 0 if rows >= length else rows
    per_plane = 1 if b6 == 0 else (length + rows - 1) // rows
    strips = per_plane * (samples if planar == 2 else 1)
    planes_in_file = (f[257][0] + rows - 1) // rows if rows < f[257][0] else 1
    out = bytes([b0, b1, b2]) + struct.pack("<H", width - 1) + bytes([length - 1, b6, 0])
    for s in range(strips):
        plane, index = divmod(s, per_plane)
        k = plane * planes_in_file + index
        strip = data[f[273][k]: f[273][k] + f[279][k]]
        out += struct.pack("<H", len(strip)) + strip
    return out


# The fax target's inputs: the first strip of each small fax file, behind the five layout
# bytes of fax_fuzzer.cpp.
FAX_FILES = [
    "corpus2/bilevel_rle_MM_w7_rps5.tif",
    "corpus2/bilevel_t6_II_w7.tif",
    "corpus2/bilevelwiz_t4-opts0_MM_w333_rps7.tif",
    "corpus2/bilevelwiz_t4-opts4_MM_w1001_rps4.tif",
    "corpus2/bilevelwiz_t4-opts1_II_w333.tif",
    "corpus2/derived_nofirsteol_bilevel_t4-opts4_II_w7.tif",
    "corpus2/derived_photometric1_bilevel_rle_MM_w7_rps5.tif",
    "corpus2/multi2_t4_1d_2d_MM.tif",
]


def fax_seed(data):
    order, f = read_tiff(data)
    scheme = {2: 0, 3: 1, 4: 2}[f[259][0]]
    options = f.get(292, [0])[0]
    flags = scheme | (0x04 if options & 1 else 0) | (0x08 if options & 4 else 0)
    flags |= 0x10 if f.get(262, [0])[0] == 1 else 0
    rows = min(f.get(278, [f[257][0]])[0], f[257][0], 128)
    strip = data[f[273][0]: f[273][0] + f[279][0]]
    return bytes([flags]) + struct.pack("<H", f[256][0]) + bytes([rows - 1, rows // 2]) + strip


def big_tiff(order):
    """A BigTIFF file of two directories laid out by hand: 8x8 grey in one strip (its offset and
    count held in the entries, a RATIONAL too), then 4x6 grey in three strips (LONG8 arrays of
    their own)."""
    out = bytearray(order.encode() * 2)
    o = "<" if order == "I" else ">"
    out += struct.pack(o + "HHHQ", 43, 8, 0, 0)
    def put(fmt, *v):
        out.extend(struct.pack(o + fmt, *v))
    def entry(tag, typ, count, field):
        put("HHQ", tag, typ, count)
        out.extend(field.ljust(8, b"\0"))
    first = len(out)
    out += bytes((x * 9 + y * 5) & 0xFF for y in range(8) for x in range(8))
    strips = [len(out) + 8 * i for i in range(3)]
    out += bytes((x * 31 + y * 7) & 0xFF for y in range(6) for x in range(4))
    arrays = len(out)
    put("QQQ", *strips)
    put("QQQ", 8, 8, 8)
    dirs = []
    for d in range(2):
        dirs.append(len(out))
        width, length, rows = (8, 8, 8) if d == 0 else (4, 6, 2)
        fields = [(256, 3, 1, struct.pack(o + "H", width)), (257, 3, 1, struct.pack(o + "H", length)),
                  (258, 3, 1, struct.pack(o + "H", 8)), (259, 3, 1, struct.pack(o + "H", 1)),
                  (262, 3, 1, struct.pack(o + "H", 1))]
        if d == 0:
            fields += [(273, 16, 1, struct.pack(o + "Q", first)), (278, 3, 1, struct.pack(o + "H", rows)),
                       (279, 16, 1, struct.pack(o + "Q", 64)), (282, 5, 1, struct.pack(o + "II", 72, 1))]
        else:
            fields += [(273, 16, 3, struct.pack(o + "Q", arrays)), (278, 3, 1, struct.pack(o + "H", rows)),
                       (279, 16, 3, struct.pack(o + "Q", arrays + 24))]
        put("Q", len(fields))
        for f in fields:
            entry(*f)
        put("Q", 0)
    struct.pack_into(o + "Q", out, 8, dirs[0])
    struct.pack_into(o + "Q", out, dirs[0] + 8 + 20 * 9, dirs[1])
    return bytes(out)


def bigtiff_seeds(shared):
    """BigTIFF inputs of the write-side targets: hand-made files of both byte orders and a
    corpus3 file updated and appended to; the write scripts behind 0xFE, which writes a BigTIFF
    file."""
    edit = field(ARTIST, 12) + bytes([7])
    append = WRITE_SCRIPTS["gray8"]
    files = {"bigtiff-II": big_tiff("I"), "bigtiff-MM": big_tiff("M"),
             "bigtiff-motorola-long-strips": open(os.path.join(
                 shared, "corpus3/files/twelvemonkeys__bigtiff_BigTIFFMotorolaLongStrips.tif"),
                 "rb").read()}
    for stem, data in files.items():
        open(os.path.join(OUT, "update", f"{stem}-edit"), "wb").write(
            bytes([0, len(edit)]) + edit + data)
        open(os.path.join(OUT, "update", f"{stem}-append"), "wb").write(
            bytes([1, len(append)]) + append + data)
    for name, script in WRITE_SCRIPTS.items():
        open(os.path.join(OUT, "write", f"bigtiff-{name}"), "wb").write(bytes([0xFE]) + script)


# ---- Read target: files with holes ----
# An input of the read target that begins with HOLES lays out a file with
# holes (read_fuzzer.cpp): pieces of an 8-byte place, a 2-byte length and
# the bytes, so that a small input holds strips, tiles and directories past
# 4 and 8 GB.
HOLES = b"PAVHOLES"
FOUR_GB, EIGHT_GB = 1 << 32, 1 << 33


def holes(pieces):
    out = bytearray(HOLES)
    for place, data in pieces:
        for i in range(0, len(data), 65535):
            chunk = data[i:i + 65535]
            out += struct.pack("<QH", place + i, len(chunk)) + chunk
    return bytes(out)


def big_directory(o, at, entries, link):
    """A BigTIFF directory at `at` linking to `link`: entries of (tag, type, values, place),
    values too large for their entry put at place, or after the directory for None."""
    formats = {1: "B", 2: "B", 3: "H", 4: "I", 16: "Q"}
    body = bytearray(struct.pack(o + "Q", len(entries)))
    pieces = []
    data = at + 8 + 20 * len(entries) + 8
    for tag, typ, values, place in sorted(entries):
        if typ == 5:
            raw = b"".join(struct.pack(o + "II", v >> 32, v & 0xFFFFFFFF) for v in values)
        else:
            raw = b"".join(struct.pack(o + formats[typ], v) for v in values)
        body += struct.pack(o + "HHQ", tag, typ, len(values))
        if len(raw) <= 8:
            body += raw.ljust(8, b"\0")
            continue
        where = place if place is not None else data
        if place is None:
            data += len(raw)
        body += struct.pack(o + "Q", where)
        pieces.append((where, raw))
    body += struct.pack(o + "Q", link)
    return [(at, bytes(body))] + pieces


def packbits(data):
    """Literal runs only: what any PackBits reader takes."""
    out = bytearray()
    for i in range(0, len(data), 128):
        run = data[i:i + 128]
        out += bytes([len(run) - 1]) + run
    return bytes(out)


def far_gray(order, width, length, blocks_at, tile=0, compression=1, arrays_at=(None, None)):
    """Entries and pieces of a grey image whose strips (rows of `tile` rows... or tiles of side
    `tile`) lie at blocks_at, in turn."""
    o = "<" if order == "I" else ">"
    pixel = lambda x, y: (x * 7 + y * 13 + 1) & 0xFF
    side = tile or 4
    blocks = []
    if tile:
        for ty in range(0, length, side):
            for tx in range(0, width, side):
                blocks.append(bytes(pixel(x, y) if x < width and y < length else 0
                                    for y in range(ty, ty + side) for x in range(tx, tx + side)))
    else:
        for y0 in range(0, length, side):
            blocks.append(bytes(pixel(x, y) for y in range(y0, min(y0 + side, length))
                                for x in range(width)))
    if compression == 32773:
        blocks = [packbits(b) for b in blocks]
    places = [blocks_at[i % len(blocks_at)] + 4096 * (i // len(blocks_at))
              for i in range(len(blocks))]
    entries = [(256, 3, [width], None), (257, 3, [length], None), (258, 3, [8], None),
               (259, 3, [compression], None), (262, 3, [1], None)]
    if tile:
        entries += [(322, 3, [side], None), (323, 3, [side], None),
                    (324, 16, places, arrays_at[0]), (325, 16, [len(b) for b in blocks], arrays_at[1])]
    else:
        entries += [(273, 16, places, arrays_at[0]), (278, 3, [side], None),
                    (279, 16, [len(b) for b in blocks], arrays_at[1])]
    return o, entries, list(zip(places, blocks))


def sparse_read_seeds():
    os.makedirs(os.path.join(OUT, "read"), exist_ok=True)
    seeds = {}
    # Strips below 4 GB, across it and past 8 GB, the directory at the start.
    o, entries, blocks = far_gray("I", 16, 12, [4096, FOUR_GB - 20, EIGHT_GB + 8])
    seeds["holes-far-strips-II"] = holes(
        [(0, b"II" + struct.pack("<HHHQ", 43, 8, 0, 16))] + big_directory(o, 16, entries, 0) +
        blocks)
    # PackBits tiles past 4 GB, their arrays past 8 GB, the directory past 4 GB linking to a
    # second one below it.
    o, entries, blocks = far_gray("M", 40, 20, [FOUR_GB + 64, EIGHT_GB + 4096], tile=16,
                                  compression=32773, arrays_at=(EIGHT_GB + 90000, FOUR_GB + 90000))
    o2, entries2, blocks2 = far_gray("M", 8, 4, [2048])
    seeds["holes-far-directory-MM"] = holes(
        [(0, b"MM" + struct.pack(">HHHQ", 43, 8, 0, FOUR_GB + 30000))] +
        big_directory(o, FOUR_GB + 30000, entries, 512) + big_directory(o2, 512, entries2, 0) +
        blocks + blocks2)
    # More strips than the record's arrays hold (16377), which only the wide
    # handle reads: 16400 one-row strips, offsets LONG8 and counts SHORT.
    width, length = 4, 16400
    rows = bytes((x * 7 + y * 13 + 1) & 0xFF for y in range(length) for x in range(width))
    entries = [(256, 3, [width], None), (257, 3, [length], None), (258, 3, [8], None),
               (262, 3, [1], None), (273, 16, [(1 << 20) + width * y for y in range(length)], None),
               (278, 3, [1], None), (279, 3, [width] * length, None)]
    seeds["holes-many-strips-II"] = holes(
        [(0, b"II" + struct.pack("<HHHQ", 43, 8, 0, 16)), (1 << 20, rows)] +
        big_directory("<", 16, entries, 0))
    for name, data in seeds.items():
        open(os.path.join(OUT, "read", name), "wb").write(data)


def main():
    shared = sys.argv[1] if len(sys.argv) > 1 else "../shared"
    for target in ("calls", "update", "write", "codec"):
        os.makedirs(os.path.join(OUT, target), exist_ok=True)
    # One script per file, in turn, keeps the sets small.
    scripts = list(CALL_SCRIPTS.items())
    for i, rel in enumerate(FILES):
        data = open(os.path.join(shared, rel), "rb").read()
        stem = os.path.splitext(os.path.basename(rel))[0]
        name, script = scripts[i % len(scripts)]
        open(os.path.join(OUT, "calls", f"{stem}-{name}"), "wb").write(
            bytes([len(script)]) + script + data)
        # "r+" with a field change, or "a" with a new image behind the old ones.
        if i % 2 == 0:
            edit = field(ARTIST, 12) + bytes([7])
            open(os.path.join(OUT, "update", f"{stem}-edit"), "wb").write(
                bytes([0, len(edit)]) + edit + data)
        else:
            append = WRITE_SCRIPTS["gray8"]
            open(os.path.join(OUT, "update", f"{stem}-append"), "wb").write(
                bytes([1, len(append)]) + append + data)
        seed = codec_seed(data)
        if seed is not None:
            open(os.path.join(OUT, "codec", stem), "wb").write(seed)
    os.makedirs(os.path.join(OUT, "fax"), exist_ok=True)
    for rel in FAX_FILES:
        data = open(os.path.join(shared, rel), "rb").read()
        stem = os.path.splitext(os.path.basename(rel))[0]
        open(os.path.join(OUT, "fax", stem), "wb").write(fax_seed(data))
    for name, script in WRITE_SCRIPTS.items():
        open(os.path.join(OUT, "write", name), "wb").write(script)
        open(os.path.join(OUT, "update", f"new-{name}"), "wb").write(
            bytes([1, len(script)]) + script)
    bigtiff_seeds(shared)
    sparse_read_seeds()


if __name__ == "__main__":
    main()

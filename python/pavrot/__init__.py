"""Read and write TIFF files as numpy arrays through the PAVROT library.

    import pavrot
    image = pavrot.imread("scan.tif")            # (length, width[, samples])
    with pavrot.TiffFile("scan.tif") as tif:
        for page in tif:
            print(page.shape, page.dtype, page.compression, page.tags["Software"])
    pavrot.imwrite("copy.tif", image, compression="deflate", predictor=2)

Failures raise TiffError, with the library's message and category; the
library's warnings go to the warnings module as TiffWarning.
"""

import os

import numpy as np

from . import _dask, _pavrot, _sources
from ._errors import TiffError, TiffWarning

__all__ = ["imread", "imwrite", "TiffFile", "TiffPage", "TiffError", "TiffWarning",
           "__version__"]
__version__ = _pavrot.library_version

COMPRESSION = {"none": 1, "ccitt_rle": 2, "ccitt_t4": 3, "g3": 3, "ccitt_t6": 4, "g4": 4,
               "lzw": 5, "jpeg": 7, "deflate": 8, "packbits": 32773, "zstd": 50000,
               "webp": 50001}
COMPRESSION_NAMES = {1: "none", 2: "ccitt_rle", 3: "ccitt_t4", 4: "ccitt_t6", 5: "lzw",
                     6: "old_jpeg", 7: "jpeg", 8: "deflate", 32946: "deflate",
                     32773: "packbits", 50000: "zstd", 50001: "webp"}
PHOTOMETRIC_NAMES = {0: "miniswhite", 1: "minisblack", 2: "rgb", 3: "palette", 4: "mask",
                     5: "separated", 6: "ycbcr", 8: "cielab"}


def _dtype(bits):
    """Samples of 8 bits or fewer come out one per uint8, wider ones in the
    smallest unsigned type that holds them."""
    if bits <= 8:
        return np.dtype(np.uint8)
    if bits <= 16:
        return np.dtype(np.uint16)
    if bits <= 32:
        return np.dtype(np.uint32)
    return np.dtype(np.uint64)


def _unpack(raw, width, samples, bits):
    """Stored rows (rows, row_bytes) to samples (rows, width * samples)."""
    count = width * samples
    rows = raw.shape[0]
    if bits == 8:
        return raw[:, :count]
    if bits in (16, 32, 64):
        # The library hands out samples of these widths in host order.
        return raw[:, :count * bits // 8].copy().view(_dtype(bits)).reshape(rows, count)
    if bits == 24:
        # Three bytes a sample, in host (little-endian) order.
        three = raw[:, :count * 3].reshape(rows, count, 3).astype(np.uint32)
        return three[:, :, 0] | (three[:, :, 1] << 8) | (three[:, :, 2] << 16)
    # Other widths are packed most significant bit first, rows on byte bounds.
    bitsarr = np.unpackbits(raw, axis=1)[:, :count * bits]
    if bits == 1:
        return bitsarr
    bitsarr = bitsarr.reshape(rows, count, bits).astype(_dtype(bits))
    weights = (np.ones(1, _dtype(bits)) << np.arange(bits - 1, -1, -1, dtype=_dtype(bits)))
    return (bitsarr * weights).sum(axis=2, dtype=_dtype(bits))


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 0:
        raise TiffError(f"threads is a count of threads (0: every core), not {threads!r}",
                        "call")
    return int(threads)


class TiffPage:
    """One image (directory) of a TiffFile."""

    def __init__(self, file, index):
        self._file = file
        self.index = index
        g = file._handle().geometry(index)
        self._g = g
        self._tags = None
        self.width = g["width"]
        self.length = g["length"]
        self.samples = g["samples"]
        self.bits_per_sample = g["bits"]
        # Rows that hold every sample (YCbCr made RGB) come from one plane
        # whatever the directory stores.
        self.planar = g["planar"] == 2 and g["planes"] > 1
        self.tiled = g["tiled"]
        self.compression = COMPRESSION_NAMES.get(g["compression"], g["compression"])
        self.photometric = PHOTOMETRIC_NAMES.get(g["photometric"], g["photometric"])
        self.rows_per_strip = g["rows_per_strip"]
        self.strip_count = g["strip_count"]
        # JPEG YCbCr comes out as RGB rows of three 8-bit samples.
        self._row_samples = (g["row_bytes"] * 8 // max(1, g["bits"] * g["width"])
                             if g["width"] and g["planes"] == 1 else 1)
        if g["planes"] == 1 and g["compression"] in (6, 7) and g["photometric"] == 6:
            self._row_samples = 3
        self.dtype = _dtype(g["bits"])
        # The library hands out the samples' bytes alike whatever their
        # format, so the format is the dtype's kind alone.
        fmt = g["sample_format"]
        self.sample_format = {1: "uint", 2: "int", 3: "float"}.get(fmt, "uint")
        if g["bits"] in (8, 16, 32, 64) and self.sample_format != "uint":
            kind = "i" if self.sample_format == "int" else "f"
            if kind == "f" and g["bits"] == 8:
                kind = "u"
            self.dtype = np.dtype(f"{kind}{g['bits'] // 8}")

    @property
    def shape(self):
        """(length, width) for one sample, (length, width, samples) otherwise."""
        samples = self.samples if self.planar else self._row_samples
        if samples == 1:
            return (self.length, self.width)
        return (self.length, self.width, samples)

    @property
    def tags(self):
        """Every field of the directory: by the library's name, unknown tags by number."""
        if self._tags is None:
            tags = {}
            for tag, value in self._file._handle().tags(self.index):
                tags[_pavrot.tag_name(tag) or tag] = value
            self._tags = tags
        return self._tags

    def _planes(self, start, stop, sample, threads):
        """Rows start to stop - 1 of plane sample, or of every plane for
        sample -1, as (planes, rows, width[, samples])."""
        planes = self.samples if sample < 0 else 1
        samples = 1 if self.planar else self._row_samples
        bits = self.bits_per_sample
        rows = stop - start
        row_bytes = self._g["row_bytes"]
        shape = (planes, rows, self.width) + ((samples,) if samples > 1 else ())
        if bits in (8, 16, 32, 64) and row_bytes * 8 == self.width * samples * bits:
            # The library hands out samples of these widths in host order,
            # so it fills the array itself.
            out = np.empty(shape, self.dtype)
            self._file._handle().read(self.index, out, start, stop, sample, threads)
            return out
        raw = np.empty((planes * rows, row_bytes), np.uint8)
        self._file._handle().read(self.index, raw, start, stop, sample, threads)
        out = _unpack(raw, self.width, samples, bits)
        if out.dtype != self.dtype:
            out = out.view(self.dtype)
        return np.ascontiguousarray(out.reshape(shape))

    def rows(self, start, stop, planar=False, threads=1):
        """Rows start to stop - 1 as an array (a band of the image), decoded
        on `threads` threads (0: as many as the machine has cores)."""
        start, stop, _ = slice(start, stop).indices(self.length)
        stop = max(start, stop)
        threads = _threads(threads)
        if not self.planar:
            return self._planes(start, stop, 0, threads)[0]
        planes = self._planes(start, stop, -1, threads)
        if planar:
            return planes
        return np.ascontiguousarray(np.moveaxis(planes, 0, -1))

    def asarray(self, planar=False, threads=1):
        """The whole image; planar=True gives a file of separate planes as
        (samples, length, width).  threads as for rows()."""
        return self.rows(0, self.length, planar=planar, threads=threads)

    def strip(self, index):
        """Strip index decoded (strips run through plane 0, then plane 1, ...)."""
        if self.tiled:
            raise TiffError(f"page {self.index} is tiled: use tile()", "call")
        per_plane = self._g["strips_per_plane"]
        if not 0 <= index < self.strip_count:
            raise IndexError(f"strip {index} of {self.strip_count}")
        plane, within = divmod(index, per_plane)
        start = within * self.rows_per_strip
        stop = min(self.length, start + self.rows_per_strip)
        if self.planar:
            return self._planes(start, stop, plane, 1)[0]
        return self.rows(start, stop)

    def tile(self, index):
        """Tile index decoded, cut to the image where it reaches past the edge."""
        if not self.tiled:
            raise TiffError(f"page {self.index} is not tiled: use strip()", "call")
        tw, tl = self._g["tile_width"], self._g["tile_length"]
        across = -(-self.width // tw)
        down = -(-self.length // tl)
        if not 0 <= index < self.strip_count:
            raise IndexError(f"tile {index} of {self.strip_count}")
        alone = self._tile_alone(index)
        if alone is not None:
            return alone
        plane, within = divmod(index, across * down)
        row, col = divmod(within, across)
        start, stop = row * tl, min(self.length, (row + 1) * tl)
        band = self._planes(start, stop, plane, 1)[0] if self.planar else self.rows(start, stop)
        return np.ascontiguousarray(band[:, col * tw:(col + 1) * tw])

    # Codecs whose tiles, decoded alone, are checked to be the bytes their
    # rows give: none, LZW, Deflate (both numbers), PackBits, Zstandard,
    # JPEG (whose codec makes YCbCr into RGB itself).
    _ALONE_CODECS = {1, 5, 8, 32946, 32773, 50000, 7}

    def _tile_alone(self, index):
        """Tile index decoded by itself, cut to the image, or None where its
        rows might not be the bytes so decoded (samples of other than 8 to 64
        bits, YCbCr other than JPEG's, whose rows are made from the stored
        samples, the codecs not in _ALONE_CODECS), or the read fails (its rows, read instead,
        report it)."""
        g = self._g
        bits = self.bits_per_sample
        samples = 1 if self.planar else self._row_samples
        if (bits not in (8, 16, 32, 64) or (g["photometric"] == 6 and g["compression"] != 7)
                or g["compression"] not in self._ALONE_CODECS
                or g["row_bytes"] * 8 != self.width * samples * bits):
            return None
        tw, tl = g["tile_width"], g["tile_length"]
        shape = (tl, tw) + ((samples,) if samples > 1 else ())
        out = np.empty(shape, self.dtype)
        if not self._file._handle().read_tile(self.index, out, index):
            return None
        across = -(-self.width // tw)
        row, col = divmod(index % (across * -(-self.length // tl)), across)
        return np.ascontiguousarray(out[:min(tl, self.length - row * tl),
                                        :min(tw, self.width - col * tw)])

    def as_dask(self):
        """The page as a lazy dask.array (when dask imports): one chunk per
        strip band or tile, each read by its own handle wherever it is
        computed."""
        return _dask.as_dask(self)

    def __repr__(self):
        return (f"<TiffPage {self.index}: {self.shape} {self.dtype} {self.compression} "
                f"{self.photometric}>")


class TiffFile:
    """An open TIFF file: ``pages`` (a list of TiffPage), iteration over them,
    and a context manager that closes the file on leaving the block."""

    def __init__(self, path):
        # Paths on disk open by name; bytes, file-like objects and URLs
        # through a reader (_sources.py).
        found = _sources.reader_of(path)
        if found is None:
            self._file = _pavrot.File(str(path))
            self.path = str(path)
        else:
            self._file = _pavrot.File(found[0], found[1])
            self.path = found[1]
        self._source = path
        self._pages = None

    def _handle(self):
        return self._file

    @property
    def pages(self):
        if self._pages is None:
            self._pages = [TiffPage(self, i) for i in range(self._file.count())]
        return self._pages

    @property
    def closed(self):
        return self._file.closed

    @property
    def is_bigtiff(self):
        """Whether the file is a BigTIFF one (8-byte offsets)."""
        return self._file.bigtiff

    def close(self):
        self._file.close()

    def asarray(self, page=0, planar=False, threads=1):
        return self.pages[page].asarray(planar=planar, threads=threads)

    def __iter__(self):
        return iter(self.pages)

    def __len__(self):
        return len(self.pages)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<TiffFile {self.path!r}{' closed' if self.closed else ''}>"


def imread(path, page=0, planar=False, threads=1):
    """The image of one page as a numpy array: (length, width) or (length,
    width, samples); a file of separate planes read with planar=True gives
    (samples, length, width).  threads is how many threads decode its
    strips or rows of tiles: 1 (the default) decodes on the calling thread,
    0 on as many as the machine has cores."""
    if page < 0:
        raise IndexError(f"page {page} of {path}")
    with TiffFile(path) as tif:
        # Only the directories up to the page are read, so that a damaged
        # one further on leaves the earlier pages readable.
        return TiffPage(tif, page).asarray(planar=planar, threads=threads)


# Fields whose values the record holds in 32 bits; the others of the
# record take 16-bit integers.
_LONG_TAGS = {254, 278, 292, 293, 326, 328}
_TAG_NUMBERS = None


def _tag_number(key):
    global _TAG_NUMBERS
    if isinstance(key, int):
        return key
    if _TAG_NUMBERS is None:
        _TAG_NUMBERS = {}
        for tag in range(65536):
            name = _pavrot.tag_name(tag)
            if name is not None:
                _TAG_NUMBERS.setdefault(name, tag)
    if key not in _TAG_NUMBERS:
        raise TiffError(f"no tag is named {key!r}", "call")
    return _TAG_NUMBERS[key]


# Text fields of the record; other text goes beyond it, as ASCII.
_STRING_TAGS = {269, 270, 271, 272, 285, 305, 306, 315, 316}


def _set_tag(writer, tag, value):
    if isinstance(value, str) and tag in _STRING_TAGS:
        writer.set_string(tag, value)
    elif isinstance(value, str):
        text = value.encode("latin-1") + b"\0"
        writer.set_kept(tag, len(text), text)
    elif isinstance(value, float):
        writer.set_real(tag, value)
    elif isinstance(value, (int, np.integer)):
        if tag in _LONG_TAGS:
            writer.set_long(tag, int(value))
        else:
            writer.set_short(tag, int(value))
    elif isinstance(value, (bytes, bytearray)):
        writer.set_kept(tag, len(value), bytes(value))
    else:
        # Several values of a field beyond the record, in its usual type.
        values = np.ascontiguousarray(value)
        writer.set_kept(tag, values.size, values.tobytes())


# A classic file's 32-bit offsets end at 4 GiB.  An image whose rows, as
# they are before compression, pass this (32 MiB short of it, room for the
# directory and its strip arrays) goes into a BigTIFF file when bigtiff is
# left to choose: compression may not shrink them enough, and a classic
# write that runs out of offsets fails only once gigabytes are written.
_BIGTIFF_ABOVE = 2**32 - 2**25


def _wants_bigtiff(bigtiff, path, append, image_bytes):
    if bigtiff is not None:
        if not isinstance(bigtiff, (bool, np.bool_)):
            raise TiffError(f"bigtiff is True, False or None (chosen by size), not {bigtiff!r}",
                            "call")
        return bool(bigtiff)
    if append:
        try:
            if os.path.getsize(path) > 0:
                # The file's own form: a BigTIFF file gets BigTIFF
                # directories without asking, a classic one cannot.
                return False
        except OSError:
            pass  # a missing file is created, as by "w"
    return image_bytes > _BIGTIFF_ABOVE


def imwrite(path, data, compression="lzw", predictor=None, rows_per_strip=None,
            append=False, tags=None, quality=None, bigtiff=None):
    """Writes data, (length, width) or (length, width, samples), as one image:
    bool as 1-bit samples; unsigned, signed and floating samples of 8 to 64
    bits as they are, with their SampleFormat.
    compression is a name of COMPRESSION or a number; predictor 2 (or
    "horizontal") asks for differencing, 3 (or "float") for floating-point
    differencing; append adds the image to the end of
    an existing file; tags maps names or numbers to values; quality is
    JPEG's (1 to 100) or lossy WebP's.
    bigtiff=True writes a BigTIFF file (8-byte offsets, no 4 GiB limit),
    False a classic one; None (the default) writes BigTIFF only when the
    image's uncompressed bytes come within 32 MiB of 4 GiB.  An appended
    image takes the form of the file it goes into: a BigTIFF file stays
    BigTIFF, and bigtiff=True on a classic file is refused."""
    data = np.asarray(data)
    if data.ndim == 2:
        data = data[:, :, np.newaxis]
    if data.ndim != 3:
        raise TiffError(f"an image is (length, width) or (length, width, samples), not "
                        f"{data.shape}", "call")
    length, width, samples = data.shape
    fmt = 1
    if data.dtype == np.bool_:
        bits = 1
    elif data.dtype.kind in "uif" and data.dtype.itemsize in (1, 2, 4, 8):
        bits = data.dtype.itemsize * 8
        fmt = {"u": 1, "i": 2, "f": 3}[data.dtype.kind]
        data = data.astype(data.dtype.newbyteorder("="), copy=False)
    else:
        raise TiffError(f"samples of {data.dtype} are not written: only bool, unsigned and "
                        "signed integers and floating point numbers are", "unsupported")
    code = COMPRESSION.get(compression, compression) if isinstance(compression, str) else \
        (1 if compression is None else compression)
    if isinstance(code, str):
        raise TiffError(f"unknown compression {compression!r}", "call")
    predictor = {"horizontal": 2, "float": 3}.get(predictor, predictor)
    row_bytes = (width * samples * bits + 7) // 8
    big = _wants_bigtiff(bigtiff, path, append, row_bytes * length)
    writer = _pavrot.Writer(str(path), bool(append), big)
    try:
        writer.set_long(256, width)
        writer.set_long(257, length)
        writer.set_short(258, bits)
        writer.set_short(277, samples)
        writer.set_short(284, 1)
        writer.set_short(262, 2 if samples >= 3 else 1)
        writer.set_short(259, int(code))
        if fmt != 1:
            writer.set_kept(339, samples, np.full(samples, fmt, np.uint16).tobytes())
        if predictor not in (None, 1):
            writer.set_short(317, int(predictor))
        if quality is not None and code == 7:
            writer.set_jpeg_quality(int(quality))
        if code == 7 and samples == 3:
            # RGB stays RGB in the file, so that it reads back as given.
            writer.set_jpeg_keep_rgb(True)
        if rows_per_strip is None:
            rows_per_strip = max(1, 8192 // max(1, row_bytes))
        writer.set_long(278, min(int(rows_per_strip), max(1, length)))
        for key, value in (tags or {}).items():
            _set_tag(writer, _tag_number(key), value)
        if bits == 1:
            rows = np.packbits(data.reshape(length, width * samples), axis=1)
        else:
            rows = np.ascontiguousarray(data).view(np.uint8).reshape(length, -1)
        writer.write_rows(np.ascontiguousarray(rows), 0)
        writer.close()
    except BaseException:
        writer.abandon()
        raise

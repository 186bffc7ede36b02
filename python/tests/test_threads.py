# test_threads.py - imread and bands on several threads through the library's parallel reader:
# the arrays, warnings and errors of the serial read whatever the thread count, from paths and
# from every other kind of source.
import io
import struct
import threading
import warnings
import zlib

import numpy as np
import pytest

import pavrot
from pavrot import _pavrot
from conftest import DATA


def image(length, width, samples, dtype):
    rng = np.random.default_rng(length * width + samples)
    y, x = np.mgrid[0:length, 0:width]
    base = (x * 3 + y * 5) % 200 + rng.integers(0, 16, (length, width))
    planes = [(base + 40 * s) for s in range(samples)]
    data = np.stack(planes, axis=-1) if samples > 1 else planes[0]
    if np.dtype(dtype).kind == "f":
        return (data / 7.0).astype(dtype)
    return (data * (np.iinfo(dtype).max // 255)).astype(dtype)


@pytest.mark.parametrize("compression, dtype, samples, predictor", [
    ("none", np.uint8, 1, None),
    ("none", np.uint16, 3, None),
    ("lzw", np.uint8, 3, 2),
    ("deflate", np.uint16, 1, 2),
    ("deflate", np.float32, 1, 3),
    ("packbits", np.uint8, 1, None),
    ("zstd", np.int16, 2, None),
    ("jpeg", np.uint8, 3, None),
])
def test_written_strips_read_alike_on_any_thread_count(tmp_path, compression, dtype, samples,
                                                       predictor):
    # 97 rows in strips of 8: 13 strips, the last one short.
    data = image(97, 61, samples, dtype)
    path = tmp_path / "strips.tif"
    pavrot.imwrite(path, data, compression=compression, predictor=predictor, rows_per_strip=8)
    serial = pavrot.imread(path)
    if compression != "jpeg":
        np.testing.assert_array_equal(serial, data)
    for threads in (2, 4, 0):
        got = pavrot.imread(path, threads=threads)
        assert got.dtype == serial.dtype and got.shape == serial.shape
        np.testing.assert_array_equal(got, serial, err_msg=f"{threads} threads")
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        # Bands that start and end inside strips, on a handle read before.
        for start, stop in [(3, 90), (8, 16), (95, 97), (50, 51)]:
            np.testing.assert_array_equal(page.rows(start, stop, threads=4),
                                          serial[start:stop], err_msg=f"rows {start}:{stop}")


@pytest.mark.parametrize("name", [
    "corpus2/tiled_gray16_lzw_II_w257h70_t64x32.tif",
    "corpus2/tiled_gray8_zlib-pred2_II_w1000h300_t256x256.tif",
    "corpus2/tiled_pal4_lzw_II_w51h35_t32x32.tif",
    "corpus2/derived_tiledplanar2_tiled_rgb16_deflate_II_w300h90_t256x256.tif",
    "corpus2/derived_tiletypes_tiled_gray16_none_MM_w100h33_t32x16.tif",
    "corpus/derived_planar2_rgb16_none_MM_w333.tif",
])
def test_tiles_and_planes_read_alike_on_any_thread_count(name):
    path = DATA / name
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        serial = page.asarray(planar=True)
        for threads in (2, 4):
            np.testing.assert_array_equal(page.asarray(planar=True, threads=threads), serial)
            np.testing.assert_array_equal(page.asarray(threads=threads), page.asarray())
        start, stop = page.length // 3, page.length - 1
        np.testing.assert_array_equal(page.rows(start, stop, planar=True, threads=4),
                                      serial[..., start:stop, :])


def strips_file(*pages, width=16, rows_per_strip=4):
    """A little-endian file of 8-bit grey Deflate pages, each given as its
    strips' bytes and the tags of further entries (unknown to the library,
    so their directory warns), each page's directory after its strips."""
    out = bytearray(b"II*\0\0\0\0\0")
    link = 4
    for strips, unknown in pages:
        offsets = []
        for s in strips:
            offsets.append(len(out))
            out += s
        entries = [(256, 4, 1, width), (257, 4, 1, rows_per_strip * len(strips)),
                   (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
                   (273, 4, len(strips), offsets), (277, 3, 1, 1), (278, 4, 1, rows_per_strip),
                   (279, 4, len(strips), [len(s) for s in strips])]
        entries += [(tag, 3, 1, 7) for tag in unknown]
        ifd = len(out)
        struct.pack_into("<I", out, link, ifd)
        arrays = ifd + 2 + 12 * len(entries) + 4
        tail = b""
        out += struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            if isinstance(value, list):
                where = arrays + len(tail)
                tail += struct.pack(f"<{count}I", *value)
                value = where
            out += struct.pack("<HHIHH" if kind == 3 else "<HHII", tag, kind, count, value,
                               *((0,) if kind == 3 else ()))
        link = len(out)
        out += struct.pack("<I", 0) + tail
    return bytes(out)


def deflate_strips(count, junk_after=(), broken=(), row_bytes=64):
    strips = []
    for i in range(count):
        rows = ((np.arange(row_bytes) + i * 16) % 256).astype(np.uint8).tobytes()
        s = zlib.compress(rows)
        if i in junk_after:
            s += b"left over"
        if i in broken:
            s = b"\xff\xff" + s[2:]
        strips.append(s)
    return strips


def read_noting_reports(source, threads):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = pavrot.imread(source, threads=threads)
        except pavrot.TiffError as e:
            result = (e.message, e.category, e.module)
    return result, [str(w.message) for w in seen if issubclass(w.category, pavrot.TiffWarning)]


@pytest.mark.parametrize("junk_after, broken, warned, failing", [
    pytest.param((1, 6), (), (1, 6), None, id="warnings"),
    pytest.param((1, 6), (3, 5), (1,), 3, id="errors"),
    pytest.param((), (0,), (), 0, id="first strip broken"),
])
def test_reports_are_those_of_the_serial_read(tmp_path, junk_after, broken, warned, failing):
    path = tmp_path / "damaged.tif"
    path.write_bytes(strips_file((deflate_strips(8, junk_after, broken), ())))
    serial, serial_warnings = read_noting_reports(path, 1)
    # The serial read warns of the strips with bytes left over up to the
    # first broken strip, and raises that strip's error.
    assert [int(w.rsplit(" ", 1)[1]) for w in serial_warnings] == list(warned)
    if failing is None:
        assert isinstance(serial, np.ndarray)
    else:
        assert serial[1] == "data" and f"strip {failing} " in serial[0], serial
    for threads in (2, 4, 8):
        got, got_warnings = read_noting_reports(path, threads)
        if failing is None:
            np.testing.assert_array_equal(got, serial)
        else:
            assert got == serial, f"{threads} threads"
        assert got_warnings == serial_warnings, f"{threads} threads"


def test_only_reads_whose_threads_met_news_are_read_again(tmp_path):
    # Two pages whose directories warn of a tag the library does not know:
    # the host's handle warns once, the reader threads that read the
    # directory again do not, and nothing is read again on one thread.
    path = tmp_path / "unknown.tif"
    path.write_bytes(strips_file((deflate_strips(8), (40000,)), (deflate_strips(8), (40001,))))
    for page in (0, 1):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            serial = pavrot.imread(path, page=page)
            before = _pavrot.threaded_reads_read_again()
            threaded = pavrot.imread(path, page=page, threads=4)
            again = _pavrot.threaded_reads_read_again() - before
        messages = [str(w.message) for w in seen]
        half = len(messages) // 2
        assert any("unknown field with tag 4000" in m for m in messages)
        assert messages[:half] == messages[half:], "the same warnings at 1 and 4 threads"
        np.testing.assert_array_equal(threaded, serial)
        assert again == 0, f"page {page}"
    # Strips' own warnings, met by the other threads, are heard by reading
    # again.  Which thread decodes which strip is up to them (the calling
    # one may even decode them all before the others have opened the
    # file), so every strip warns, and the read is tried until the others
    # took part.
    strips = deflate_strips(64, junk_after=range(64), row_bytes=64 * 1024)
    path.write_bytes(strips_file((strips, (40000,)), width=4096, rows_per_strip=16))
    serial, serial_warnings = read_noting_reports(path, 1)
    assert len(serial_warnings) == 65
    before = _pavrot.threaded_reads_read_again()
    for _ in range(100):
        threaded, threaded_warnings = read_noting_reports(path, 4)
        np.testing.assert_array_equal(threaded, serial)
        assert threaded_warnings == serial_warnings
        if _pavrot.threaded_reads_read_again() > before:
            break
    assert _pavrot.threaded_reads_read_again() > before


class ThreadNotingBytesIO(io.BytesIO):
    """A file-like object that notes which threads read it."""

    def __init__(self, data):
        super().__init__(data)
        self.threads = set()

    def read(self, *args):
        self.threads.add(threading.get_ident())
        return super().read(*args)


def test_sources_are_read_by_the_reader_threads_too(tmp_path):
    data = image(256, 300, 1, np.uint16)
    path = tmp_path / "many.tif"
    pavrot.imwrite(path, data, compression="deflate", rows_per_strip=4)
    raw = path.read_bytes()
    for source in (raw, bytearray(raw), memoryview(raw)):
        np.testing.assert_array_equal(pavrot.imread(source, threads=4), data)
    noting = ThreadNotingBytesIO(raw)
    np.testing.assert_array_equal(pavrot.imread(noting, threads=4), data)
    # The reader's own threads reopened the same object rather than the
    # name, which is none here, and shared it under its lock.
    assert len(noting.threads) > 1


def test_thread_counts_that_are_refused(tmp_path):
    path = tmp_path / "small.tif"
    pavrot.imwrite(path, np.zeros((4, 4), np.uint8))
    for threads in (-1, 65536, 1.5, "4", True):
        with pytest.raises(pavrot.TiffError) as caught:
            pavrot.imread(path, threads=threads)
        assert caught.value.category == "call"

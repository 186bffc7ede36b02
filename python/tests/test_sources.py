# test_sources.py - files read from bytes, file-like objects, fsspec URLs and HTTP range
# requests, each the same as the file read by name.
import http.server
import io
import re
import struct
import threading
import zlib

import numpy as np
import pytest

import pavrot
from conftest import DATA


@pytest.fixture
def tiled():
    """A tiled file of 5 by 3 tiles of 64 by 32 (LZW, 16-bit grey), and its image."""
    path = DATA / "corpus2" / "tiled_gray16_lzw_II_w257h70_t64x32.tif"
    return path, pavrot.imread(path)


@pytest.mark.parametrize("wrap", [
    pytest.param(lambda p: p.read_bytes(), id="bytes"),
    pytest.param(lambda p: bytearray(p.read_bytes()), id="bytearray"),
    pytest.param(lambda p: io.BytesIO(p.read_bytes()), id="BytesIO"),
    pytest.param(lambda p: open(p, "rb"), id="open file"),
])
def test_sources_read_as_the_file_by_name(tiled, wrap):
    path, image = tiled
    source = wrap(path)
    with pavrot.TiffFile(source) as tif:
        np.testing.assert_array_equal(tif.asarray(), image)
        np.testing.assert_array_equal(tif.pages[0].tile(5), image[32:64, 0:64])
    if hasattr(source, "close"):
        source.close()


def test_a_source_that_is_not_a_tiff_raises_with_the_library_message():
    with pytest.raises(pavrot.TiffError) as caught:
        pavrot.TiffFile(b"PK\x03\x04 not a tiff at all")
    assert caught.value.category == "data"
    assert "Not a TIFF file" in caught.value.message


def test_a_failing_reader_raises_an_io_error(tiled):
    class Broken(io.BytesIO):
        def read(self, *args):
            raise OSError("the disk went away")
    with pytest.raises(pavrot.TiffError) as caught:
        pavrot.TiffFile(Broken(tiled[0].read_bytes()))
    assert caught.value.category == "io"


def test_fsspec_urls(tiled):
    fsspec = pytest.importorskip("fsspec")
    path, image = tiled
    fs = fsspec.filesystem("memory")
    fs.pipe("/pavrot-test/tiled.tif", path.read_bytes())
    try:
        with pavrot.TiffFile("memory://pavrot-test/tiled.tif") as tif:
            np.testing.assert_array_equal(tif.asarray(), image)
    finally:
        fs.rm("/pavrot-test", recursive=True)


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves one file's bytes, whole or by a single Range, and notes each
    range.  ignore_ranges answers every request with the whole file; a range
    that holds byte cut gets a body that ends before it, with a
    Content-Length that says so, or (truncate) with one of the whole range,
    the rest never sent."""
    data = b""
    ranges = []
    ignore_ranges = False
    cut = None
    truncate = False

    def log_message(self, *args):
        pass

    def etag(self):
        return f'"{zlib.crc32(self.data):08x}"'

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", self.etag())
        self.end_headers()

    def do_GET(self):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if match is None or self.ignore_ranges:
            self.send_response(200)
            body = length = self.data
        else:
            first, last = int(match[1]), min(int(match[2]), len(self.data) - 1)
            type(self).ranges.append((first, last + 1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(self.data)}")
            body = length = self.data[first:last + 1]
            if self.cut is not None and first <= self.cut <= last:
                body = self.data[first:self.cut]
                if not self.truncate:
                    length = body
        self.send_header("Content-Length", str(len(length)))
        self.send_header("ETag", self.etag())
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def serve():
    """serve(data) gives the URL of a local server of data."""
    RangeHandler.ranges = []
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()

    def start(data):
        RangeHandler.data = data
        return f"http://127.0.0.1:{httpd.server_address[1]}/file.tif"
    yield start
    httpd.shutdown()
    httpd.server_close()
    thread.join()
    RangeHandler.ignore_ranges, RangeHandler.cut, RangeHandler.truncate = False, None, False


@pytest.fixture
def server(tiled, serve):
    return serve(tiled[0].read_bytes())


@pytest.fixture
def no_read_ahead(monkeypatch):
    """Each read of the library one request of just its bytes, as the reader
    made them before it read ahead."""
    def off():
        monkeypatch.setattr(pavrot._sources.HttpReader, "READ_AHEAD_MIN", 0)
        monkeypatch.setattr(pavrot._sources.HttpReader, "READ_AHEAD_MAX", 0)
    return off


def tiled_tiff(image, tile, compression=1, encode=bytes):
    """A little-endian file of 8-bit grey image in square tiles of side
    tile, each tile's rows (tile, tile) made bytes by encode, stored in order
    after the header, the directory last."""
    length, width = image.shape
    down, across = -(-length // tile), -(-width // tile)
    padded = np.zeros((down * tile, across * tile), np.uint8)
    padded[:length, :width] = image
    tiles = [encode(padded[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile])
             for r in range(down) for c in range(across)]
    body = b"".join(tiles)
    n = len(tiles)
    offsets_at = 8 + len(body)
    counts_at = offsets_at + 4 * n
    ifd = counts_at + 4 * n
    entries = [(256, 4, 1, width), (257, 4, 1, length), (258, 3, 1, 8),
               (259, 3, 1, compression), (262, 3, 1, 1), (277, 3, 1, 1), (322, 4, 1, tile),
               (323, 4, 1, tile), (324, 4, n, offsets_at), (325, 4, n, counts_at)]
    out = struct.pack("<2sHI", b"II", 42, ifd) + body
    out += struct.pack(f"<{n}I", *np.cumsum([8] + [len(t) for t in tiles])[:-1])
    out += struct.pack(f"<{n}I", *(len(t) for t in tiles))
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack("<HHII", tag, kind, count, value)
    return out + struct.pack("<I", 0)


def test_http_fetches_a_band_of_tiles_in_few_requests_and_little_past_it(serve):
    # 16 tiles of 16 KiB a band, in file order; the directory is at the end.
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (512, 2048), np.uint8)
    url = serve(tiled_tiff(image, 128))
    band_first, band_stop = 8 + 2 * 16 * 16384, 8 + 3 * 16 * 16384
    with pavrot.TiffFile(url) as tif:
        page = tif.pages[0]
        RangeHandler.ranges.clear()
        band = page.rows(256, 384)
    np.testing.assert_array_equal(band, image[256:384])
    fetched = sorted(RangeHandler.ranges)
    # One request per tile before; now the reads run on, so each fetch is
    # twice the last, from 64 KiB.
    assert len(fetched) <= 4, fetched
    assert fetched[0][0] == band_first
    covered = band_first
    for first, stop in fetched:
        assert first == covered, fetched  # no gap, no byte twice
        covered = stop
    assert band_stop <= covered <= band_first + 2 * (band_stop - band_first)


def test_http_reads_strips_in_few_requests_with_or_without_threads(tmp_path, serve,
                                                                   no_read_ahead):
    image = np.random.default_rng(5).integers(0, 256, (1024, 1024), np.uint8)
    path = tmp_path / "strips.tif"
    pavrot.imwrite(path, image, compression="none", rows_per_strip=8)
    data = path.read_bytes()
    url = serve(data)
    counts = {}
    for read_ahead in (True, False):
        if not read_ahead:
            no_read_ahead()
        for threads in (1, 3):
            RangeHandler.ranges.clear()
            np.testing.assert_array_equal(pavrot.imread(url, threads=threads), image)
            counts[read_ahead, threads] = (len(RangeHandler.ranges),
                                           sum(b - a for a, b in RangeHandler.ranges))
    # 128 strips of 8 KiB: a request each without read-ahead, a handful
    # with, whose fetches hold each byte of the file once, whatever the
    # threads.
    assert counts[False, 1][0] > 128
    for threads in (1, 3):
        assert counts[True, threads][0] <= 10, counts
        assert counts[True, threads][1] == len(data), counts


def ignore_ranges(url):
    RangeHandler.ignore_ranges = True


def cut(url):
    RangeHandler.cut = 150_000


def truncate(url):
    RangeHandler.cut, RangeHandler.truncate = 150_000, True


def resize(url):
    RangeHandler.data += b"\0" * 10


def rewrite(url):
    RangeHandler.data = RangeHandler.data[:-10] + b"\1" * 10


@pytest.mark.parametrize("spoil, category", [
    (ignore_ranges, "io"), (cut, "data"), (truncate, "io"), (resize, "io"), (rewrite, "io"),
], ids=lambda v: getattr(v, "__name__", v))
def test_http_failures_read_ahead_or_not(tmp_path, serve, no_read_ahead, spoil, category):
    image = np.random.default_rng(9).integers(0, 256, (512, 512), np.uint8)
    path = tmp_path / "strips.tif"
    pavrot.imwrite(path, image, compression="none", rows_per_strip=16)
    url = serve(path.read_bytes())
    failures = []
    for read_ahead in (True, False):
        if not read_ahead:
            no_read_ahead()
        RangeHandler.data = path.read_bytes()
        RangeHandler.ignore_ranges, RangeHandler.cut, RangeHandler.truncate = False, None, False
        with pavrot.TiffFile(url) as tif:
            page = tif.pages[0]
            spoil(url)
            # Rows past what the open fetched, with or without read-ahead
            # (the header's 64 KiB, the directory at the end), so that both
            # fail at the same read.
            with pytest.raises(pavrot.TiffError) as caught:
                page.rows(256, 300)
        failures.append((caught.value.category, caught.value.message))
    assert failures[0] == failures[1]
    assert failures[0][0] == category


def test_http_on_several_threads(tiled, server):
    # The reader's threads each open the URL again and fetch their own strips.
    path, image = tiled
    np.testing.assert_array_equal(pavrot.imread(server, threads=3), image)

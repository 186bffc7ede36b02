# test_sources.py - files read from bytes, file-like objects, fsspec URLs and HTTP range
# requests, each the same as the file read by name.
import http.server
import io
import re
import struct
import threading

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
    """Serves one file's bytes, whole or by a single Range, and notes each range."""
    data = b""
    ranges = []

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def do_GET(self):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if match is None:
            self.send_response(200)
            body = self.data
        else:
            first, last = int(match[1]), min(int(match[2]), len(self.data) - 1)
            type(self).ranges.append((first, last + 1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(self.data)}")
            body = self.data[first:last + 1]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def server(tiled):
    RangeHandler.data = tiled[0].read_bytes()
    RangeHandler.ranges = []
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/tiled.tif"
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def tile_extents(data):
    """(start, stop) of each tile's bytes in a little-endian file's first directory."""
    (ifd,) = struct.unpack_from("<I", data, 4)
    (entries,) = struct.unpack_from("<H", data, ifd)
    arrays = {}
    for i in range(entries):
        tag, kind, count, value = struct.unpack_from("<HHII", data, ifd + 2 + 12 * i)
        if tag in (324, 325):
            fmt = {3: "H", 4: "I"}[kind]
            where = ifd + 2 + 12 * i + 8 if count * struct.calcsize(fmt) <= 4 else value
            arrays[tag] = struct.unpack_from(f"<{count}{fmt}", data, where)
    return [(o, o + c) for o, c in zip(arrays[324], arrays[325])]


def test_http_fetches_only_the_tiles_asked_for(tiled, server):
    path, image = tiled
    with pavrot.TiffFile(server) as tif:
        page = tif.pages[0]
        RangeHandler.ranges.clear()
        band = page.rows(32, 64)
    np.testing.assert_array_equal(band, image[32:64])
    tiles = tile_extents(path.read_bytes())
    across = 5
    wanted = tiles[across:2 * across]
    assert RangeHandler.ranges, "the band came through range requests"
    # Every byte fetched for the band is one of its own tiles' bytes, and
    # every one of those tiles was fetched.
    for first, stop in RangeHandler.ranges:
        assert any(a <= first and stop <= b for a, b in wanted), (first, stop, wanted)
    for a, b in wanted:
        assert any(first < b and a < stop for first, stop in RangeHandler.ranges)
    assert len(RangeHandler.ranges) <= len(wanted) * 2


def test_http_on_several_threads(tiled, server):
    # The reader's threads each open the URL again and fetch their own strips.
    path, image = tiled
    np.testing.assert_array_equal(pavrot.imread(server, threads=3), image)

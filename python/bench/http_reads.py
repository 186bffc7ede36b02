# http_reads.py - requests, bytes fetched and time of reading files from a local HTTP server of
# Range requests, with the URL reader's read-ahead and without it (one request per read of the
# library, as it was), optionally with a delay per request standing in for a remote server.
import argparse
import http.server
import re
import struct
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import pavrot
from pavrot._sources import HttpReader


class Handler(http.server.BaseHTTPRequestHandler):
    data = b""
    requests = []
    delay = 0.0

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.end_headers()

    def do_GET(self):
        first, last = map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers["Range"]).groups())
        last = min(last, len(self.data) - 1)
        type(self).requests.append(last + 1 - first)
        time.sleep(self.delay)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(self.data)}")
        self.send_header("Content-Length", str(last + 1 - first))
        self.end_headers()
        self.wfile.write(self.data[first:last + 1])


def tiled(image, tile):
    """An uncompressed tiled file of 8-bit grey, tiles in order, directory last."""
    length, width = image.shape
    down, across = -(-length // tile), -(-width // tile)
    pad = np.zeros((down * tile, across * tile), np.uint8)
    pad[:length, :width] = image
    body = b"".join(pad[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile].tobytes()
                    for r in range(down) for c in range(across))
    n = down * across
    offsets, counts = 8 + len(body), 8 + len(body) + 4 * n
    entries = [(256, 4, 1, width), (257, 4, 1, length), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 1), (277, 3, 1, 1), (322, 4, 1, tile), (323, 4, 1, tile),
               (324, 4, n, offsets), (325, 4, n, counts)]
    out = struct.pack("<2sHI", b"II", 42, counts + 4 * n) + body
    out += struct.pack(f"<{n}I", *(8 + i * tile * tile for i in range(n)))
    out += struct.pack(f"<{n}I", *([tile * tile] * n)) + struct.pack("<H", len(entries))
    out += b"".join(struct.pack("<HHII", *e) for e in entries)
    return out + b"\0\0\0\0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0.0, help="seconds per request")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    Handler.delay = args.delay
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{httpd.server_address[1]}/f.tif"

    rng = np.random.default_rng(1)
    smooth = (np.add.outer(np.arange(2048), np.arange(2048)) // 8 % 256).astype(np.uint8)
    noisy = smooth + rng.integers(0, 8, smooth.shape, np.uint8)
    cases = []
    with tempfile.TemporaryDirectory() as folder:
        for name, compression in (("none", "none"), ("deflate", "deflate")):
            path = Path(folder) / f"{name}.tif"
            pavrot.imwrite(path, noisy, compression=compression, rows_per_strip=8)
            cases.append((f"strips of 8 rows, {name}, whole image", path.read_bytes(),
                          lambda tif: tif.pages[0].asarray()))
            cases.append((f"strips of 8 rows, {name}, whole image on 4 threads",
                          path.read_bytes(), lambda tif: tif.pages[0].asarray(threads=4)))
    tiles = tiled(noisy, 256)
    cases.append(("tiles of 256, none, whole image", tiles, lambda tif: tif.pages[0].asarray()))
    cases.append(("tiles of 256, none, one band of tiles", tiles,
                  lambda tif: tif.pages[0].rows(1024, 1280)))

    low, high = HttpReader.READ_AHEAD_MIN, HttpReader.READ_AHEAD_MAX
    print(f"delay per request: {args.delay * 1000:.0f} ms")
    print("| read | MB | requests before | requests now | MB fetched before | MB fetched now "
          "| ms before | ms now |")
    print("|---|---|---|---|---|---|---|---|")
    for what, data, read in cases:
        Handler.data = data
        figures = {}
        for ahead in (False, True):
            HttpReader.READ_AHEAD_MIN, HttpReader.READ_AHEAD_MAX = (low, high) if ahead else (0, 0)
            best = None
            for _ in range(args.runs):
                Handler.requests = []
                start = time.perf_counter()
                with pavrot.TiffFile(url) as tif:
                    out = read(tif)
                took = time.perf_counter() - start
                best = took if best is None else min(best, took)
            figures[ahead] = (len(Handler.requests), sum(Handler.requests) / 1e6, best * 1000, out)
        assert np.array_equal(figures[False][3], figures[True][3])
        b, a = figures[False], figures[True]
        print(f"| {what} | {len(data) / 1e6:.1f} | {b[0]} | {a[0]} | {b[1]:.2f} | {a[1]:.2f} "
              f"| {b[2]:.0f} | {a[2]:.0f} |")
    httpd.shutdown()


if __name__ == "__main__":
    main()

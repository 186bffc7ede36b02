# dask_tiles.py - time of a tiled page's dask chunks, each tile decoded alone (as now) and with
# its whole row of tiles (as before), beside asarray() of the same page.
import argparse
import struct
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

import pavrot


def tiled_deflate(image, tile):
    """A file of 8-bit grey image in Deflate tiles of side tile (zlib's own
    streams), tiles in order after the header, the directory last."""
    length, width = image.shape
    down, across = -(-length // tile), -(-width // tile)
    pad = np.zeros((down * tile, across * tile), np.uint8)
    pad[:length, :width] = image
    tiles = [zlib.compress(pad[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile].tobytes(), 6)
             for r in range(down) for c in range(across)]
    n = len(tiles)
    starts = np.cumsum([8] + [len(t) for t in tiles])[:-1]
    body = b"".join(tiles)
    offsets, counts = 8 + len(body), 8 + len(body) + 4 * n
    entries = [(256, 4, 1, width), (257, 4, 1, length), (258, 3, 1, 8), (259, 3, 1, 8),
               (262, 3, 1, 1), (277, 3, 1, 1), (322, 4, 1, tile), (323, 4, 1, tile),
               (324, 4, n, offsets), (325, 4, n, counts)]
    out = struct.pack("<2sHI", b"II", 42, counts + 4 * n) + body
    out += struct.pack(f"<{n}I", *starts) + struct.pack(f"<{n}I", *(len(t) for t in tiles))
    out += struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries)
    return out + b"\0\0\0\0"


def best(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(2)
    side = 4096
    image = ((np.add.outer(np.arange(side), np.arange(side)) // 16 % 256)
             + rng.integers(0, 16, (side, side))).astype(np.uint8)
    alone = pavrot.TiffPage._tile_alone
    print("| tiles | tiles across | asarray ms | chunks, sync, ms before | now | "
          "chunks, 4 threads, ms before | now |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for tile in (64, 128, 256, 512):
            path = Path(folder) / f"t{tile}.tif"
            path.write_bytes(tiled_deflate(image, tile))
            with pavrot.TiffFile(path) as tif:
                page = tif.pages[0]
                assert np.array_equal(page.asarray(), image)
                whole = best(page.asarray, args.runs)
                lazy = page.as_dask()
            figures = []
            for scheduler, workers in (("sync", 1), ("threads", 4)):
                for tile_alone in (False, True):
                    pavrot.TiffPage._tile_alone = alone if tile_alone else (lambda *a: None)
                    run = lambda: lazy.compute(scheduler=scheduler, num_workers=workers)
                    assert np.array_equal(run(), image)
                    figures.append(best(run, args.runs))
            pavrot.TiffPage._tile_alone = alone
            print(f"| {tile} x {tile} | {side // tile} | {whole:.0f} | "
                  + " | ".join(f"{f:.0f}" for f in figures) + " |")


if __name__ == "__main__":
    main()

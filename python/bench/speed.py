# speed.py - pavrot.imread beside tifffile.imread (pure Python, its codecs without imagecodecs)
# on the codecs both read: MB/s of decoded image, best of several runs, as a Markdown table.
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# tifffile must not reach for compiled codec packages: only its own code and
# the standard library's zlib take part.
sys.modules["imagecodecs"] = None
import tifffile  # noqa: E402

import pavrot  # noqa: E402


def best(read, path, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        read(path)
        times.append(time.perf_counter() - start)
    return min(times)


def main(runs=7):
    rng = np.random.default_rng(1)
    # A smooth image with noise: compressible, like a scan.
    y, x = np.mgrid[0:2048, 0:2048]
    image = ((x + y) // 16 + rng.integers(0, 8, (2048, 2048))).astype(np.uint8)
    cases = [("none", "uint8"), ("deflate", "uint8"), ("none", "uint16"), ("deflate", "uint16")]
    # tifffile decodes strips on a pool of threads by default; pavrot.imread
    # on one, so both are shown.
    print("| codec | samples | MB | pavrot MB/s (1 thread) | tifffile MB/s (1 thread) | "
          "tifffile MB/s (its default pool) |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for codec, dtype in cases:
            data = image.astype(dtype) * (257 if dtype == "uint16" else 1)
            path = Path(tmp) / f"{codec}-{dtype}.tif"
            pavrot.imwrite(path, data, compression=codec, rows_per_strip=32)
            assert np.array_equal(tifffile.imread(path), pavrot.imread(path))
            mb = data.nbytes / 1e6
            ours = mb / best(pavrot.imread, path, runs)
            serial = mb / best(lambda p: tifffile.imread(p, maxworkers=1), path, runs)
            pool = mb / best(tifffile.imread, path, runs)
            print(f"| {codec} | {dtype} | {mb:.1f} | {ours:.0f} | {serial:.0f} | {pool:.0f} |")


if __name__ == "__main__":
    main()

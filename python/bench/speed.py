# speed.py - pavrot.imread beside the library's own read of the same files (bench/read_timing.cpp)
# and beside tifffile.imread (pure Python, its codecs without imagecodecs): MB/s of decoded image,
# best of several runs, on one thread and on several, as a Markdown table.
#
#   python3 speed.py [--threads N] [--rounds R] [--harness build/bench/pavrot_read_timing]
import argparse
import subprocess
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

ROOT = Path(__file__).resolve().parents[2]
SIDE = 2048
ROWS_PER_STRIP = 32
# (codec, dtype, samples); tifffile reads the first three codecs alone.
CASES = [("none", "uint8", 1), ("none", "uint16", 1), ("none", "float32", 1),
         ("deflate", "uint8", 1), ("deflate", "uint16", 1), ("packbits", "uint8", 1),
         ("lzw", "uint8", 1), ("lzw", "uint16", 1), ("zstd", "uint8", 1), ("zstd", "uint16", 1),
         ("jpeg", "uint8", 3)]
TIFFFILE_READS = {"none", "deflate", "packbits"}


def image(dtype, samples):
    rng = np.random.default_rng(1)
    # A smooth image with noise: compressible, like a scan.
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    grey = (x + y) // 16 + rng.integers(0, 8, (SIDE, SIDE))
    if samples > 1:
        grey = np.stack([(grey + 60 * s) % 256 for s in range(samples)], axis=-1)
    if dtype == "float32":
        return (grey / 255.0).astype(dtype)
    return (grey % 256).astype(dtype) * (257 if dtype == "uint16" else 1)


def best(read, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        read()
        times.append(time.perf_counter() - start)
    return min(times)


def harness(binary, runs, threads, paths):
    """{path: best seconds} of the library's own read."""
    out = subprocess.run([str(binary), str(runs), str(threads)] + [str(p) for p in paths],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        path, _size, seconds, _copy = line.rsplit(" ", 3)
        times[path] = float(seconds)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3, help="reads of each file per round")
    parser.add_argument("--harness", type=Path, default=ROOT / "build" / "bench" /
                        "pavrot_read_timing")
    args = parser.parse_args()
    if not args.harness.exists():
        sys.exit(f"{args.harness}: build the benchmarks first (cmake -DPAVROT_BENCH=ON)")
    n = args.threads
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for codec, dtype, samples in CASES:
            data = image(dtype, samples)
            path = Path(tmp) / f"{codec}-{dtype}-{samples}.tif"
            pavrot.imwrite(path, data, compression=codec, rows_per_strip=ROWS_PER_STRIP)
            ours = pavrot.imread(path)
            if codec != "jpeg":
                assert np.array_equal(ours, data)
            assert np.array_equal(pavrot.imread(path, threads=n), ours)
            if codec in TIFFFILE_READS:
                assert np.array_equal(tifffile.imread(path), ours)
            files.append((codec, dtype, samples, path, data.nbytes))
        paths = [f[3] for f in files]
        inf = float("inf")
        times = {(p, k): inf for p in paths for k in ("c1", "cn", "p1", "pn", "t1", "tp")}

        def keep(path, kind, seconds):
            times[path, kind] = min(times[path, kind], seconds)

        # Rounds of each reader in turn, so that the load of a shared
        # machine falls on all of them alike; the best of every round counts.
        for _ in range(args.rounds):
            for kind, threads in (("c1", 1), ("cn", n)):
                for path, seconds in harness(args.harness, args.runs, threads, paths).items():
                    keep(Path(path), kind, seconds)
            for codec, _dtype, _samples, path, _size in files:
                keep(path, "p1", best(lambda: pavrot.imread(path), args.runs))
                keep(path, "pn", best(lambda: pavrot.imread(path, threads=n), args.runs))
                if codec in TIFFFILE_READS:
                    keep(path, "t1", best(lambda: tifffile.imread(path, maxworkers=1), args.runs))
                    keep(path, "tp", best(lambda: tifffile.imread(path), args.runs))

    def rate(size, seconds):
        return "-" if seconds == inf else f"{size / 1e6 / seconds:.0f}"

    def share(ours, theirs):
        return f"{100 * theirs / ours:.0f}%"

    print(f"| codec | samples | MB | C, 1 thread | pavrot, 1 thread | of C | C, {n} threads | "
          f"pavrot, {n} threads | of C | tifffile, 1 thread | tifffile, its pool |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for codec, dtype, samples, path, size in files:
        t = {k: times[path, k] for k in ("c1", "cn", "p1", "pn", "t1", "tp")}
        kind = dtype if samples == 1 else f"{samples} x {dtype}"
        print(f"| {codec} | {kind} | {size / 1e6:.1f} | {rate(size, t['c1'])} | "
              f"{rate(size, t['p1'])} | {share(t['p1'], t['c1'])} | {rate(size, t['cn'])} | "
              f"{rate(size, t['pn'])} | {share(t['pn'], t['cn'])} | {rate(size, t['t1'])} | "
              f"{rate(size, t['tp'])} |")


if __name__ == "__main__":
    main()

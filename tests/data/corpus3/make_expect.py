#!/usr/bin/env python3
"""Writes a first expect.tsv for the shared corpus of files from the wild.

Run once from the manifest; the table is then kept by hand: each directory
starts as "ok", and the lines the library refuses today are edited to
"refused" with the stable part of the message it gives.

    tests/data/corpus3/make_expect.py ../shared/corpus3/manifest.json > tests/data/corpus3/expect.tsv
"""
import json
import sys


def main():
    manifest = json.load(open(sys.argv[1]))
    print("# file\tdirectory\treference bytes (- none)\ttolerance per sample\texpect\tmessage")
    print("# expect: ok (every row reads, equal to the reference within the tolerance; without a")
    print("# reference, every row reads), or refused (the directory, or one of its rows, is refused")
    print("# with an error whose message holds the text in the last column).")
    for entry in sorted(manifest, key=lambda e: e["file"]):
        for index, d in enumerate(entry["dirs"]):
            tolerance = d.get("tolerance", 0)
            # The test compares byte by byte, which is per sample only for
            # rows of 8-bit samples.
            if tolerance and not (d.get("rows", "").startswith("8-bit") or d["bps"] == 8):
                sys.exit(f"{entry['file']} {index}: a tolerance on samples wider than a byte")
            size = str(d["bytes"]) if d.get("reference") else "-"
            print(f"{entry['file']}\t{index}\t{size}\t{tolerance}\tok\t")


main()

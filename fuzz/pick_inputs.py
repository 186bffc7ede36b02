#!/usr/bin/env python3
"""pick_inputs.py - chooses a few inputs of a long fuzzing run to store beside a target's other stored inputs:
greedily, the input that reaches the most code edges the stored inputs and those already
chosen do not, until none adds enough or the limit is reached.

    python3 fuzz/pick_inputs.py FUZZER STORED_DIR RUN_CORPUS_DIR [LIMIT [MIN_NEW_EDGES]]

FUZZER is the libFuzzer binary of the target; it is asked once to merge (without writing
anything) so that its control file tells which edges each input reaches.  The chosen inputs
are copied into STORED_DIR under their hash names."""
import os
import shutil
import subprocess
import sys
import tempfile


def edges_per_input(fuzzer, dirs):
    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control")
        out = os.path.join(tmp, "out")
        os.mkdir(out)
        subprocess.run([fuzzer, "-merge=1", "-merge_control_file=" + control, out] + dirs,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        lines = open(control).read().split("\n")
    count = int(lines[0])
    files = lines[2:2 + count]
    edges = {}
    for line in lines[2 + count:]:
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "COV":
            edges[files[int(parts[1])]] = set(int(e) for e in parts[2:])
    return edges


def main():
    fuzzer, stored, run = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    min_new = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    edges = edges_per_input(fuzzer, [stored, run])
    stored_abs = os.path.abspath(stored)
    covered = set()
    for path, e in edges.items():
        if os.path.abspath(path).startswith(stored_abs + os.sep):
            covered |= e
    candidates = {p: e for p, e in edges.items() if not os.path.abspath(p).startswith(stored_abs)}
    chosen = []
    while len(chosen) < limit and candidates:
        best = max(candidates, key=lambda p: (len(candidates[p] - covered), -os.path.getsize(p)))
        gain = len(candidates[best] - covered)
        if gain < min_new:
            break
        covered |= candidates.pop(best)
        chosen.append((best, gain))
    for path, gain in chosen:
        shutil.copy(path, os.path.join(stored, os.path.basename(path)))
        print(f"{gain:5d} new edges  {os.path.getsize(path):6d} bytes  {os.path.basename(path)}")
    left = sum(len(e - covered) > 0 for e in candidates.values())
    print(f"{len(chosen)} inputs stored; {left} others each reach an edge still not covered")


if __name__ == "__main__":
    main()

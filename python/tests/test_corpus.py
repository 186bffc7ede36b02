# test_corpus.py - every gathered file with reference rows reads through imread to those rows,
# on one thread and on four; the files the C tests expect to fail raise TiffError instead, the
# same on either.
import gzip

import numpy as np
import pytest

import pavrot
from conftest import CORPUS3, DATA

# The files' warnings are not under test here (test_errors has them).
pytestmark = pytest.mark.filterwarnings("ignore::pavrot.TiffWarning")


def table(name):
    lines = (DATA / name / "expect.tsv").read_text().splitlines()
    return [line.split("\t") for line in lines if line and not line.startswith("#")]


def first_sets():
    cases = []
    for name in ("corpus", "corpus2"):
        for file, expect, dirs, sizes in (row[:4] for row in table(name)):
            for d, size in enumerate(sizes.split(",")):
                ref = DATA / name / "ref" / f"{file}.{d}.raw"
                cases.append(pytest.param(DATA / name / file, d, expect, ref, int(size),
                                          id=f"{name}/{file}/{d}"))
    return cases


def third_set():
    cases = []
    for file, d, size, tolerance, expect, *message in table("corpus3"):
        ref = CORPUS3 / "ref" / f"{file}.{d}.raw.gz" if size != "-" else None
        cases.append(pytest.param(CORPUS3 / "files" / file, int(d), expect, ref,
                                  None if size == "-" else int(size), int(tolerance),
                                  message[0] if message else "", id=f"corpus3/{file}/{d}"))
    return cases


def stored_rows(image, bits):
    """The image back in the library's row layout: samples packed most
    significant bit first with each row on a byte bound, wider samples in
    host order.  Written with Python integers, apart from the package's own
    numpy unpacking, so that a fault there shows."""
    if image.dtype.kind != "u":  # signed and floating samples: their bytes
        image = image.view(f"u{image.dtype.itemsize}")
    rows = image.reshape(image.shape[0], -1)
    if bits in (8, 16, 32, 64):
        return rows.astype(f"<u{bits // 8}").tobytes()
    if bits == 24:
        return b"".join(int(v).to_bytes(3, "little") for v in rows.ravel().tolist())
    if bits == 1:
        assert rows.max(initial=0) <= 1
        return np.packbits(rows, axis=1).tobytes()
    out = bytearray()
    for row in rows.tolist():
        value, count = 0, 0
        for sample in row:
            assert 0 <= sample < (1 << bits)
            value = (value << bits) | sample
            count += bits
        pad = -count % 8
        out += (value << pad).to_bytes((count + pad) // 8, "big")
    return bytes(out)


def read_as_stored(path, page, threads=1):
    with pavrot.TiffFile(path) as tif:
        p = tif.pages[page]
        image = p.asarray(planar=True, threads=threads)
        assert image.dtype == p.dtype
        if p.planar:
            return b"".join(stored_rows(plane, p.bits_per_sample) for plane in image)
        return stored_rows(image, p.bits_per_sample)


# The files these sets expect to fail do so for rows longer than a scanline
# may be; the package reads through the wide rows, which have no such limit,
# so every file of both sets reads whole.
@pytest.mark.parametrize("path, page, expect, ref, size", first_sets())
def test_first_sets_read_to_their_reference(path, page, expect, ref, size):
    reference = ref.read_bytes()
    assert len(reference) == size
    assert read_as_stored(path, page) == reference
    assert read_as_stored(path, page, threads=4) == reference


@pytest.mark.skipif(not CORPUS3.is_dir(), reason="the shared corpus is not beside the clone")
@pytest.mark.parametrize("path, page, expect, ref, size, tolerance, message", third_set())
def test_third_set_reads_as_its_table_says(path, page, expect, ref, size, tolerance, message):
    # The table's refusals of more than 4 samples a pixel and of rows
    # longer than a scanline are the module's limits; the wide rows the
    # package reads through have neither.
    module_limit = "-channel data" in message or "a scanline may hold" in message
    if expect == "refused" and not module_limit:
        with pytest.raises(pavrot.TiffError) as failure:
            read_as_stored(path, page)
        assert message in failure.value.message
        # On several threads, the same error.
        with pytest.raises(pavrot.TiffError) as threaded:
            read_as_stored(path, page, threads=4)
        assert (threaded.value.message, threaded.value.category) == \
            (failure.value.message, failure.value.category)
        return
    got = read_as_stored(path, page)
    assert read_as_stored(path, page, threads=4) == got
    if ref is None:
        return  # no reference: reading every row is what counts
    reference = gzip.decompress(ref.read_bytes())
    assert len(reference) == size
    if tolerance == 0:
        assert got == reference
    else:
        diff = np.abs(np.frombuffer(got, np.uint8).astype(int) -
                      np.frombuffer(reference, np.uint8).astype(int))
        assert diff.max() <= tolerance

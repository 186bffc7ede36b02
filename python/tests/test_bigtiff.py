# test_bigtiff.py - BigTIFF files written by imwrite: asked for, or chosen by the image's size;
# appending follows the file's form; an independent reader (tifffile) reads them back.
import sys

import numpy as np
import pytest

import pavrot
from test_roundtrip import image


def form(path):
    """'big' or 'classic', from the header's version."""
    head = path.read_bytes()[:4]
    version = int.from_bytes(head[2:4], "little" if head[:2] == b"II" else "big")
    return {42: "classic", 43: "big"}[version]


def test_bigtiff_round_trip_and_append(tmp_path):
    path = tmp_path / "big.tif"
    first, second, third = image(np.uint16, 3), image(np.float32, 1, 20, 9), image(np.bool_, 1)
    pavrot.imwrite(path, first, compression="deflate", predictor=2, bigtiff=True,
                   tags={"ImageDescription": "first", 700: b"<x/>"})
    assert form(path) == "big"
    # Left to choose, or told False, an appended image takes the file's form.
    pavrot.imwrite(path, second, compression="lzw", predictor=3, append=True)
    pavrot.imwrite(path, third, compression="g4", append=True, bigtiff=False)
    assert form(path) == "big"
    with pavrot.TiffFile(path) as tif:
        assert tif.is_bigtiff
        assert len(tif) == 3
        assert tif.pages[0].tags["ImageDescription"] == "first"
        assert tif.pages[0].tags["XMLPacket"] == b"<x/>"
        for page, data in zip(tif.pages, (first, second, third.astype(np.uint8))):
            np.testing.assert_array_equal(page.asarray(), data)
            np.testing.assert_array_equal(page.asarray(threads=3), data)
    # From bytes too: the handles of a source read BigTIFF as the file's do.
    np.testing.assert_array_equal(pavrot.imread(path.read_bytes(), page=1), second)


def test_appending_bigtiff_to_a_classic_file_is_refused_and_leaves_it_whole(tmp_path):
    path = tmp_path / "classic.tif"
    data = image(np.uint8, 1)
    pavrot.imwrite(path, data)
    before = path.read_bytes()
    with pytest.raises(pavrot.TiffError) as caught:
        pavrot.imwrite(path, data, append=True, bigtiff=True)
    assert caught.value.category == "call"
    assert caught.value.message == "Cannot append BigTIFF directories to a classic TIFF file"
    assert path.read_bytes() == before
    with pavrot.TiffFile(path) as tif:
        assert not tif.is_bigtiff and len(tif) == 1


@pytest.mark.parametrize("existing, append, bigtiff, expected", [
    (None, False, None, "big"),          # above the bound: BigTIFF unasked
    (None, False, False, "classic"),     # unless told otherwise
    (None, True, None, "big"),           # appending to a missing file creates one
    ("classic", True, None, "classic"),  # a classic file stays classic
    ("classic", False, None, "big"),     # overwriting one chooses again
])
def test_bigtiff_left_to_choose_goes_by_the_image_size(tmp_path, monkeypatch, existing, append,
                                                       bigtiff, expected):
    # The bound is 32 MiB short of 4 GiB; lowered here so that a small image
    # passes it.
    data = image(np.uint16, 1, 10, 10)  # 200 bytes of rows
    monkeypatch.setattr(pavrot, "_BIGTIFF_ABOVE", 199)
    path = tmp_path / "chosen.tif"
    if existing:
        pavrot.imwrite(path, data, bigtiff=False)
    pavrot.imwrite(path, data, append=append, bigtiff=bigtiff)
    assert form(path) == expected
    # Just within the bound stays classic.
    small = tmp_path / "small.tif"
    monkeypatch.setattr(pavrot, "_BIGTIFF_ABOVE", 200)
    pavrot.imwrite(small, data)
    assert form(small) == "classic"
    with pavrot.TiffFile(path) as tif:
        np.testing.assert_array_equal(tif.pages[-1].asarray(), data)


def test_bigtiff_must_be_a_truth_value(tmp_path):
    with pytest.raises(pavrot.TiffError, match="bigtiff is True, False or None"):
        pavrot.imwrite(tmp_path / "x.tif", np.zeros((2, 2), np.uint8), bigtiff="yes")
    assert not (tmp_path / "x.tif").exists()


@pytest.fixture
def tifffile():
    # Only tifffile's own pure-Python code: no compiled codec package.
    saved = sys.modules.get("imagecodecs", False)
    sys.modules["imagecodecs"] = None
    try:
        yield pytest.importorskip("tifffile")
    finally:
        if saved is False:
            del sys.modules["imagecodecs"]
        else:
            sys.modules["imagecodecs"] = saved


def test_tifffile_reads_our_bigtiff(tmp_path, tifffile):
    # tifffile decodes none, Deflate and PackBits without compiled codecs.
    pages = [
        (image(np.uint8, 3, 40, 33), "none", None),
        (image(np.uint16, 1, 70, 21), "deflate", 2),
        (image(np.float64, 1, 9, 5), "deflate", None),
        (image(np.int16, 2, 31, 17), "packbits", None),
    ]
    path = tmp_path / "big.tif"
    for i, (data, compression, predictor) in enumerate(pages):
        pavrot.imwrite(path, data, compression=compression, predictor=predictor,
                       rows_per_strip=8, append=i > 0, bigtiff=True)
    with tifffile.TiffFile(path) as tif:
        assert tif.is_bigtiff
        assert len(tif.pages) == len(pages)
        for page, (data, _, _) in zip(tif.pages, pages):
            back = page.asarray()
            assert back.dtype.kind == data.dtype.kind
            np.testing.assert_array_equal(back, data)

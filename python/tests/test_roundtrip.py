# test_roundtrip.py - every dtype and codec the write side has, through imwrite and back through
# imread; what it does not have is refused.
import numpy as np
import pytest

import pavrot


def image(dtype, samples, length=37, width=29):
    rng = np.random.default_rng(7)
    shape = (length, width) if samples == 1 else (length, width, samples)
    if dtype == np.bool_:
        # Runs of white and black, as pages have, so the fax codes get runs.
        return rng.random(shape) < 0.2
    if np.dtype(dtype).kind == "f":
        grid = np.add.outer(np.sin(np.arange(length) / 5.0), np.arange(width) * 0.25)
        grid = grid.reshape(length, width, *([1] * (samples > 1)))
        return (grid + rng.random(shape)).astype(dtype)
    if np.dtype(dtype).kind == "i":
        unsigned = image(np.dtype(dtype).str.replace("i", "u"), samples, length, width)
        return unsigned.view(dtype)  # negative values too
    top = np.iinfo(dtype).max
    smooth = np.add.outer(np.arange(length), np.arange(width)).astype(np.uint64) * 977
    base = smooth.reshape(length, width, *([1] * (samples > 1)))
    noise = rng.integers(0, 4, size=shape, dtype=np.uint64)
    return ((base + noise) % (int(top) + 1)).astype(dtype)


LOSSLESS = [
    (np.uint8, 1, "none", None), (np.uint8, 1, "lzw", 2), (np.uint8, 3, "lzw", None),
    (np.uint8, 3, "deflate", 2), (np.uint8, 4, "packbits", None), (np.uint8, 2, "zstd", 2),
    (np.uint8, 3, "webp", None), (np.uint8, 4, "webp", None),
    (np.uint16, 1, "none", None), (np.uint16, 1, "lzw", 2), (np.uint16, 3, "deflate", 2),
    (np.uint16, 3, "zstd", None), (np.uint16, 1, "packbits", None),
    (np.uint32, 1, "none", None), (np.uint32, 1, "lzw", None), (np.uint32, 1, "deflate", None),
    (np.uint64, 1, "lzw", 2), (np.int8, 1, "lzw", 2), (np.int16, 3, "zstd", 2),
    (np.int32, 1, "deflate", None), (np.int64, 1, "none", None),
    (np.float16, 1, "deflate", 3), (np.float32, 3, "lzw", 3), (np.float32, 1, "packbits", None),
    (np.float64, 1, "zstd", 3), (np.float64, 2, "none", None),
    (np.bool_, 1, "none", None), (np.bool_, 1, "packbits", None), (np.bool_, 1, "lzw", None),
    (np.bool_, 1, "ccitt_rle", None), (np.bool_, 1, "g3", None), (np.bool_, 1, "g4", None),
]


@pytest.mark.parametrize("dtype, samples, compression, predictor", LOSSLESS,
                         ids=lambda v: getattr(v, "__name__", str(v)))
def test_lossless_round_trip(tmp_path, dtype, samples, compression, predictor):
    data = image(dtype, samples)
    path = tmp_path / "out.tif"
    pavrot.imwrite(path, data, compression=compression, predictor=predictor, rows_per_strip=5)
    back = pavrot.imread(path)
    expected = data.astype(np.uint8) if dtype == np.bool_ else data
    assert back.dtype == expected.dtype
    assert back.shape == expected.shape
    np.testing.assert_array_equal(back, expected)
    with pavrot.TiffFile(path) as tif:
        assert tif.pages[0].compression == compression.replace("g3", "ccitt_t4").replace(
            "g4", "ccitt_t6")


@pytest.mark.parametrize("samples", [1, 3])
def test_jpeg_round_trip_within_a_loss_bound(tmp_path, samples):
    data = image(np.uint8, samples, 64, 48)
    path = tmp_path / "out.tif"
    pavrot.imwrite(path, data, compression="jpeg", quality=95, rows_per_strip=16)
    back = pavrot.imread(path)
    assert back.shape == data.shape and back.dtype == np.uint8
    assert np.abs(back.astype(int) - data.astype(int)).mean() < 3


def test_append_adds_pages_and_tags_travel(tmp_path):
    path = tmp_path / "pages.tif"
    first, second = image(np.uint8, 1), image(np.uint16, 3, 11, 13)
    pavrot.imwrite(path, first, tags={"ImageDescription": "first page", "Software": "pytest",
                                      "XResolution": 300.0, "ResolutionUnit": 2})
    pavrot.imwrite(path, second, compression="deflate", append=True,
                   tags={33432: "(c) nobody", 700: b"<x:xmpmeta/>"})
    with pavrot.TiffFile(path) as tif:
        assert len(tif) == 2
        one, two = tif.pages
        assert one.tags["ImageDescription"] == "first page"
        assert one.tags["Software"] == "pytest"
        assert one.tags["XResolution"] == pytest.approx(300.0)
        assert one.tags["ResolutionUnit"] == 2
        assert two.tags["Copyright"] == "(c) nobody"
        assert two.tags["XMLPacket"] == b"<x:xmpmeta/>"
        np.testing.assert_array_equal(one.asarray(), first)
        np.testing.assert_array_equal(two.asarray(), second)

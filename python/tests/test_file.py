# test_file.py - TiffFile and its pages: iteration, geometry, bands, strips and tiles, planes,
# closing on leaving the with block, and no leak over many opens.
import gc
import tracemalloc

import numpy as np
import pytest

import pavrot
from pavrot import _pavrot
from conftest import DATA, SAMPLES


def test_pages_and_their_geometry():
    with pavrot.TiffFile(SAMPLES / "two_dirs.tif") as tif:
        pages = list(tif)
        assert [p.index for p in pages] == [0, 1]
        assert [(p.shape, p.dtype, p.compression, p.photometric) for p in pages] == [
            ((64, 96), np.uint8, "packbits", "minisblack"),
            ((64, 96, 3), np.uint8, "lzw", "rgb")]
        # Pages read in any order give the same image.
        second = pages[1].asarray()
        first = pages[0].asarray()
        np.testing.assert_array_equal(pages[1].asarray(), second)
        np.testing.assert_array_equal(first, pavrot.imread(SAMPLES / "two_dirs.tif"))
        assert pages[1].tags["Predictor"] == 2


def test_the_with_block_closes_the_file():
    with pavrot.TiffFile(SAMPLES / "rgb8_lzw.tif") as tif:
        page = tif.pages[0]
        assert not tif.closed
    assert tif.closed
    with pytest.raises(pavrot.TiffError, match="closed"):
        page.asarray()


@pytest.mark.parametrize("start, stop", [(0, 1), (5, 9), (27, 29), (30, 64), (63, 64), (10, 10)])
def test_bands_match_the_whole_image(tmp_path, start, stop):
    # LZW strips of 7 rows: most bands start inside a strip, which must be
    # read from its first row.
    data = (np.arange(64 * 50 * 3) % 253).astype(np.uint8).reshape(64, 50, 3)
    path = tmp_path / "bands.tif"
    pavrot.imwrite(path, data, compression="lzw", predictor=2, rows_per_strip=7)
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        # Out of order on purpose: a later band first, then this one.
        page.rows(40, 45)
        np.testing.assert_array_equal(page.rows(start, stop), data[start:stop])


def test_strips_are_decoded_in_turn(tmp_path):
    data = (np.arange(23 * 9) % 256).astype(np.uint16).reshape(23, 9) * 257
    path = tmp_path / "strips.tif"
    pavrot.imwrite(path, data, compression="zstd", rows_per_strip=5)
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        assert page.strip_count == 5
        strips = [page.strip(i) for i in (4, 0, 2, 1, 3)]
        np.testing.assert_array_equal(np.concatenate([strips[1], strips[3], strips[2], strips[4],
                                                      strips[0]]), data)
        with pytest.raises(IndexError):
            page.strip(5)
        with pytest.raises(pavrot.TiffError, match="not tiled"):
            page.tile(0)


def test_planes_and_tiles_of_gathered_files():
    planar = DATA / "corpus" / "derived_planar2_rgb16_none_MM_w333.tif"
    with pavrot.TiffFile(planar) as tif:
        page = tif.pages[0]
        planes = page.asarray(planar=True)
        assert planes.shape == (3, page.length, page.width) and planes.dtype == np.uint16
        np.testing.assert_array_equal(np.moveaxis(planes, 0, -1), page.asarray())
        strip = page.strip(page.strip_count - 1)  # the last strip of the last plane
        np.testing.assert_array_equal(strip, planes[2][-strip.shape[0]:])
    tiled = DATA / "corpus2" / next(
        line.split("\t")[0] for line in (DATA / "corpus2" / "expect.tsv").read_text().splitlines()
        if "tile" in line.split("\t")[0] and "\tok\t" in line)
    with pavrot.TiffFile(tiled) as tif:
        page = tif.pages[0]
        assert page.tiled
        whole = page.asarray()
        tw, tl = page.tags["TileWidth"], page.tags["TileLength"]
        across = -(-page.width // tw)
        last = page.strip_count - 1 if not page.planar else page.strip_count // page.samples - 1
        row, col = divmod(last, across)
        np.testing.assert_array_equal(page.tile(last), whole[row * tl:(row + 1) * tl,
                                                              col * tw:(col + 1) * tw])
        np.testing.assert_array_equal(page.tile(0), whole[:tl, :tw])


def test_no_leak_over_a_thousand_opens():
    path = SAMPLES / "rgb8_lzw.tif"
    blocks = _pavrot.far_blocks_in_use()
    for _ in range(50):  # warm caches and imports before measuring
        pavrot.imread(path)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(1000):
        with pavrot.TiffFile(path) as tif:
            tif.pages[0].asarray()
        try:
            pavrot.imread(path, page=5)
        except pavrot.TiffError:
            pass
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
    assert grown < 64 * 1024, f"{grown} bytes more held by Python after 1000 opens"
    assert _pavrot.far_blocks_in_use() == blocks

# test_dask.py - pages as lazy dask arrays: the chunks follow the strips or tiles (a tile decoded
# alone where the library can), and a cluster of worker processes computes the same image as
# asarray().
import numpy as np
import pytest

import pavrot
from conftest import CORPUS3, DATA
from test_sources import tiled_tiff

da = pytest.importorskip("dask.array")

TILED = DATA / "corpus2" / "tiled_gray16_lzw_II_w257h70_t64x32.tif"
# Tiles the library decodes one at a time: 16-bit in both byte orders,
# uncompressed and LZW and Deflate, edge tiles cut on both sides, separate
# planes, RGB, and tiles of 256 by 256 (64 KiB and 192 KiB, past what the
# module's strip read decodes at once).
ALONE = [TILED, DATA / "corpus2" / "tiled_gray8_lzw_MM_w333h70_t64x64.tif",
         DATA / "corpus2" / "derived_tiletypes_tiled_gray16_none_MM_w100h33_t32x16.tif",
         DATA / "corpus2" / "derived_tiledplanar2_tiled_rgb16_deflate_II_w300h90_t256x256.tif",
         DATA / "corpus2" / "video-001-tile-64x64.tiff",
         DATA / "corpus2" / "tiled_gray8_zlib-pred2_II_w1000h300_t256x256.tif",
         DATA / "corpus2" / "tiled_rgb8_zlib-pred2_MM_w200h130_t256x256.tif"]
# Tiles whose samples (4 bits; 1 bit in fax codes) are not checked to
# decode alone as their rows do: they are read with their row of tiles.
BY_ROWS = [DATA / "corpus2" / "tiled_pal4_lzw_II_w51h35_t32x32.tif",
           DATA / "corpus2" / "tiled_bilevelwiz_t6_II_w333h70_t128x64.tif"]


@pytest.mark.parametrize("rows_per_strip", [7, 64])
def test_strips_give_one_chunk_per_band(tmp_path, rows_per_strip):
    image = np.arange(50 * 30 * 3, dtype=np.uint8).reshape(50, 30, 3)
    path = tmp_path / "strips.tif"
    pavrot.imwrite(path, image, rows_per_strip=rows_per_strip)
    with pavrot.TiffFile(path) as tif:
        lazy = tif.pages[0].as_dask()
    bands = -(-50 // rows_per_strip)
    assert lazy.shape == image.shape and lazy.dtype == image.dtype
    assert lazy.numblocks == (bands, 1, 1)
    # Computed after the file is closed: each chunk opens its own handle.
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), image)


def test_tiles_give_one_chunk_per_tile_from_bytes_too():
    with pavrot.TiffFile(TILED.read_bytes()) as tif:
        page = tif.pages[0]
        lazy, image = page.as_dask(), page.asarray()
    assert lazy.numblocks == (3, 5)
    assert lazy.chunks == ((32, 32, 6), (64, 64, 64, 64, 1))
    np.testing.assert_array_equal(lazy[40:60, 100:200].compute(scheduler="sync"),
                                  image[40:60, 100:200])


def test_a_cluster_of_worker_processes_computes_the_same_reduction():
    distributed = pytest.importorskip("distributed")
    with pavrot.TiffFile(TILED) as tif:
        page = tif.pages[0]
        lazy, image = page.as_dask(), page.asarray()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        column_sums = client.compute(lazy.astype(np.uint64).sum(axis=0)).result()
        where = client.run(lambda: __import__("os").getpid())
    assert len(set(where.values())) == 2
    np.testing.assert_array_equal(column_sums, image.astype(np.uint64).sum(axis=0))


def packbits(rows):
    """PackBits of each row as literal runs of up to 128 bytes."""
    out = bytearray()
    for row in rows:
        row = row.tobytes()
        for at in range(0, len(row), 128):
            run = row[at:at + 128]
            out += bytes([len(run) - 1]) + run
    return bytes(out)


def large_file(tmp_path):
    # One tile of 512 by 512 and its edge tiles, 256 KiB each, PackBits.
    image = np.random.default_rng(5).integers(0, 256, (600, 530), np.uint8)
    path = tmp_path / "large.tif"
    path.write_bytes(tiled_tiff(image, 512, 32773, packbits))
    return path


def packbits_file(tmp_path):
    # Tiles of 64: 3 across and 2 down, the last of each cut at the edge.
    image = np.random.default_rng(4).integers(0, 256, (100, 150), np.uint8)
    path = tmp_path / "packbits.tif"
    path.write_bytes(tiled_tiff(image, 64, 32773, packbits))
    return path


def zstd_file(tmp_path):
    # RGBA in Zstandard tiles of 16, from the shared corpus.
    path = CORPUS3 / "files" / "cogeotiff__rgba8_cog.tiff"
    if not path.exists():
        pytest.skip(f"{path} is not here")
    return path


def jpeg_file(tmp_path):
    # JPEG YCbCr tiles of 256 (read as RGB), 264 x 264: edge tiles both ways.
    path = CORPUS3 / "files" / "commonsimaging__14_TestJpegTiles264x264.tiff"
    if not path.exists():
        pytest.skip(f"{path} is not here")
    return path


def rows_refused(*args, **kwargs):
    raise AssertionError("a chunk read its rows of tiles")


@pytest.mark.parametrize("path", ALONE + [packbits_file, large_file, zstd_file, jpeg_file],
                         ids=lambda p: getattr(p, "name", None) or p.__name__)
def test_a_tiles_chunk_decodes_that_tile_alone(path, monkeypatch, tmp_path):
    if callable(path):
        path = path(tmp_path)
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        image = page.asarray()
        lazy = page.as_dask()
        tl, tw = page._g["tile_length"], page._g["tile_width"]
        across = -(-page.width // tw)
        # tile() takes the same read: every tile of every plane, cut at the edges.
        for index in range(page.strip_count):
            plane, within = divmod(index, across * -(-page.length // tl))
            row, col = divmod(within, across)
            expected = image[row * tl:(row + 1) * tl, col * tw:(col + 1) * tw]
            if page.planar:
                expected = expected[..., plane]
            np.testing.assert_array_equal(page.tile(index), expected)
    # No chunk reads rows: each decodes its tile(s) alone.
    monkeypatch.setattr(pavrot.TiffPage, "rows", rows_refused)
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), image)


@pytest.mark.parametrize("path", BY_ROWS, ids=lambda p: p.name)
def test_tiles_not_checked_alone_are_read_with_their_row_of_tiles(path):
    with pavrot.TiffFile(path) as tif:
        page = tif.pages[0]
        assert page._tile_alone(0) is None
        image, lazy = page.asarray(), page.as_dask()
        tl, tw = page._g["tile_length"], page._g["tile_width"]
        np.testing.assert_array_equal(page.tile(1), image[0:tl, tw:2 * tw])
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), image)


def test_a_broken_tile_fails_as_its_rows_do():
    # Tile 6 (the second tile row's first) of LZW codes that are nonsense.
    path = DATA / "corpus2" / "tiled_gray8_lzw_MM_w333h70_t64x64.tif"
    data = bytearray(path.read_bytes())
    with pavrot.TiffFile(path) as tif:
        offsets = tif.pages[0].tags["TileOffsets"]
        counts = tif.pages[0].tags["TileByteCounts"]
        assert len(offsets) == len(counts) == tif.pages[0].strip_count == 12
    data[offsets[6]:offsets[6] + counts[6]] = b"\xff" * counts[6]
    failures = []
    with pavrot.TiffFile(bytes(data)) as tif:
        page = tif.pages[0]
        for read in (lambda: page.rows(64, 70), lambda: page.tile(6),
                     lambda: page.as_dask()[64:, :64].compute(scheduler="sync")):
            with pytest.raises(pavrot.TiffError) as caught:
                read()
            failures.append((caught.value.category, caught.value.message))
    assert failures[1:] == failures[:1] * 2

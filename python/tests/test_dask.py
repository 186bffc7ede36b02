# test_dask.py - pages as lazy dask arrays: the chunks follow the strips or tiles, and a cluster
# of worker processes computes the same image as asarray().
import numpy as np
import pytest

import pavrot
from conftest import DATA

da = pytest.importorskip("dask.array")

TILED = DATA / "corpus2" / "tiled_gray16_lzw_II_w257h70_t64x32.tif"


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

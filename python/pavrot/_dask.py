# _dask.py - a page as a lazy dask array: one chunk per strip band or tile, each read by a
# handle of its own, opened where the chunk is computed (another thread, another process).
import numpy as np


def _read_chunk(source, page, start, stop, col, cols, tiles):
    """Rows start to stop - 1, columns col to col + cols - 1; tiles, for a
    tiled page, are the chunk's tile in each plane, decoded alone where the
    library can, rather than their whole row of tiles."""
    # Imported here: the task runs in whatever process dask gives it.
    from . import TiffFile, TiffPage
    with TiffFile(source) as tif:
        this = TiffPage(tif, page)
        alone = [this._tile_alone(tile) for tile in tiles]
        if tiles and all(a is not None for a in alone):
            return alone[0] if len(alone) == 1 else np.stack(alone, axis=-1)
        band = this.rows(start, stop)
    return np.ascontiguousarray(band[:, col:col + cols])


def as_dask(page):
    """page as a dask.array; its source must pickle to reach worker
    processes (a path, a URL or bytes; not an open file object)."""
    import dask
    import dask.array as da

    source = page._file._source
    shape = page.shape
    if page.tiled:
        tall, wide = page._g["tile_length"], page._g["tile_width"]
    else:
        tall, wide = page.rows_per_strip or page.length, page.width
    tall, wide = max(1, tall), max(1, wide)
    across = -(-page.width // wide)
    per_plane = across * -(-page.length // tall)
    planes = page.samples if page.planar else 1
    rows = []
    for start in range(0, page.length, tall):
        stop = min(page.length, start + tall)
        row = []
        for col in range(0, page.width, wide):
            cols = min(page.width, col + wide) - col
            tile = start // tall * across + col // wide
            tiles = [p * per_plane + tile for p in range(planes)] if page.tiled else []
            chunk = dask.delayed(_read_chunk, pure=True)(source, page.index, start, stop, col,
                                                         cols, tiles)
            row.append(da.from_delayed(chunk, (stop - start, cols) + shape[2:], page.dtype))
        rows.append(da.concatenate(row, axis=1))
    if not rows:
        return da.zeros(shape, page.dtype)
    return da.concatenate(rows, axis=0)

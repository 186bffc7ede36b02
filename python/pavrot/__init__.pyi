from os import PathLike
from typing import Any, BinaryIO, Iterator, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt

__version__: str
COMPRESSION: dict[str, int]

_Path = Union[str, PathLike[str]]
# Bytes, binary file-like objects and URLs as well as paths.
_Source = Union[_Path, bytes, bytearray, memoryview, BinaryIO]

class TiffError(Exception):
    message: str
    category: str
    module: str
    def __init__(self, message: str, category: str = ..., module: str = ...) -> None: ...

class TiffWarning(UserWarning):
    message: str
    module: str
    def __init__(self, message: str, module: str = ...) -> None: ...

class TiffPage:
    index: int
    width: int
    length: int
    samples: int
    bits_per_sample: int
    sample_format: str
    planar: bool
    tiled: bool
    compression: Union[str, int]
    photometric: Union[str, int]
    rows_per_strip: int
    strip_count: int
    dtype: np.dtype[Any]
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def tags(self) -> dict[Union[str, int], Any]: ...
    def asarray(self, planar: bool = ..., threads: int = ...) -> npt.NDArray[Any]: ...
    def rows(self, start: int, stop: int, planar: bool = ...,
             threads: int = ...) -> npt.NDArray[Any]: ...
    def strip(self, index: int) -> npt.NDArray[Any]: ...
    def tile(self, index: int) -> npt.NDArray[Any]: ...
    def as_dask(self) -> Any: ...

class TiffFile:
    path: str
    def __init__(self, path: _Source) -> None: ...
    @property
    def pages(self) -> list[TiffPage]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def is_bigtiff(self) -> bool: ...
    def close(self) -> None: ...
    def asarray(self, page: int = ..., planar: bool = ...,
                threads: int = ...) -> npt.NDArray[Any]: ...
    def __iter__(self) -> Iterator[TiffPage]: ...
    def __len__(self) -> int: ...
    def __enter__(self) -> TiffFile: ...
    def __exit__(self, *exc: object) -> None: ...

def imread(path: _Source, page: int = ..., planar: bool = ...,
           threads: int = ...) -> npt.NDArray[Any]: ...
def imwrite(path: _Path, data: npt.ArrayLike, compression: Union[str, int, None] = ...,
            predictor: Union[int, str, None] = ..., rows_per_strip: Optional[int] = ...,
            append: bool = ..., tags: Optional[Mapping[Union[str, int], Any]] = ...,
            quality: Optional[int] = ..., bigtiff: Optional[bool] = ...) -> None: ...

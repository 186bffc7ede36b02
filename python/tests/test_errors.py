# test_errors.py - failures raise TiffError with the library's message and category; warnings go
# to the warnings module; neither leaves a half-written file behind as a success.
import warnings

import numpy as np
import pytest

import pavrot
from conftest import DATA, SAMPLES


def not_a_tiff(tmp_path):
    path = tmp_path / "text.tif"
    path.write_bytes(b"this is not an image file at all")
    return pavrot.imread(path)


def cut_short(tmp_path):
    path = tmp_path / "short.tif"
    path.write_bytes((SAMPLES / "rgb8_lzw.tif").read_bytes()[:600])
    return pavrot.imread(path)


def missing(tmp_path):
    return pavrot.imread(tmp_path / "absent.tif")


def write_complex(tmp_path):
    pavrot.imwrite(tmp_path / "s.tif", np.zeros((4, 4), np.complex64))


def write_webp_16bit(tmp_path):
    pavrot.imwrite(tmp_path / "w.tif", np.zeros((4, 4, 3), np.uint16), compression="webp")


def write_unknown_codec(tmp_path):
    pavrot.imwrite(tmp_path / "u.tif", np.zeros((4, 4), np.uint8), compression=12345)


def write_fax_of_bytes(tmp_path):
    pavrot.imwrite(tmp_path / "f.tif", np.zeros((4, 4), np.uint8), compression="g4")


def page_past_the_end(tmp_path):
    return pavrot.imread(SAMPLES / "two_dirs.tif", page=2)


def closed_file(tmp_path):
    tif = pavrot.TiffFile(SAMPLES / "rgb8_lzw.tif")
    page = tif.pages[0]
    tif.close()
    return page.asarray()


FAILURES = [
    (missing, "io", "Cannot open"),
    (not_a_tiff, "data", "Not a TIFF"),
    (cut_short, "data", ""),
    (write_complex, "unsupported", "complex64"),
    (write_webp_16bit, "unsupported", ""),
    (write_unknown_codec, None, ""),
    (write_fax_of_bytes, None, ""),
    (page_past_the_end, None, ""),
    (closed_file, "call", "closed"),
]


@pytest.mark.parametrize("action, category, text", FAILURES, ids=lambda v: getattr(v, "__name__", v))
def test_failures_raise_tiff_error(tmp_path, action, category, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pavrot.TiffWarning)
        with pytest.raises(pavrot.TiffError) as failure:
            action(tmp_path)
    error = failure.value
    assert error.message, "the library's message comes with the error"
    assert error.category in ("data", "unsupported", "limit", "memory", "io", "call")
    if category is not None:
        assert error.category == category, error
    assert text in error.message
    # A refused write leaves no file that claims to hold the image.
    for written in tmp_path.glob("*.tif"):
        if written.name in ("text.tif", "short.tif"):
            continue
        with pytest.raises(pavrot.TiffError):
            pavrot.imread(written)


def with_unknown_field(tmp_path):
    """A small file whose last field has a tag nobody knows, which reading
    warns about: Copyright's entry renumbered in place."""
    path = tmp_path / "unknown.tif"
    pavrot.imwrite(path, np.arange(12, dtype=np.uint8).reshape(3, 4), tags={"Copyright": "me"})
    data = bytearray(path.read_bytes())
    entry = data.rfind((33432).to_bytes(2, "little") + (2).to_bytes(2, "little"))
    assert entry > 0
    data[entry:entry + 2] = (65000).to_bytes(2, "little")
    path.write_bytes(bytes(data))
    return path


def test_warnings_go_to_the_warnings_module(tmp_path):
    path = with_unknown_field(tmp_path)
    with pytest.warns(pavrot.TiffWarning, match="tag 65000") as caught:
        image = pavrot.imread(path)
    np.testing.assert_array_equal(image, np.arange(12).reshape(3, 4))
    assert all(isinstance(w.message, pavrot.TiffWarning) for w in caught)
    with pytest.warns(pavrot.TiffWarning), pavrot.TiffFile(path) as tif:
        assert tif.pages[0].tags[65000] == "me"  # kept, by number
    # Asked to, the warning stops the call as an exception.
    with warnings.catch_warnings():
        warnings.simplefilter("error", pavrot.TiffWarning)
        with pytest.raises(pavrot.TiffWarning):
            pavrot.imread(path)


def test_each_directory_warns_once_per_open_file(tmp_path):
    # Two pages, each with a field nobody knows; counting the pages and
    # going back and forth between them reads the directories again, which
    # is no news the second time.
    path = tmp_path / "two.tif"
    for page in range(2):
        pavrot.imwrite(path, np.full((3, 4), page, np.uint8), append=page == 1,
                       tags={"Copyright": f"page {page}"})
    data = bytearray(path.read_bytes())
    copyright = (33432).to_bytes(2, "little") + (2).to_bytes(2, "little")
    for tag in (65000, 65001):
        entry = data.find(copyright)
        data[entry:entry + 2] = tag.to_bytes(2, "little")
    path.write_bytes(bytes(data))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pavrot.TiffFile(path) as tif:
            pages = tif.pages
            for page in pages + pages + pages[::-1]:
                assert page.asarray()[0, 0] == page.index
                page.tags
    tags = [t for w in caught for t in (65000, 65001) if f"tag {t}" in str(w.message)]
    assert sorted(tags) == [65000, 65001]


def test_reports_belong_to_their_call_under_threads(tmp_path):
    # Several threads read at once while the library decodes without the
    # GIL: every read gives its file's image, and each read of the file with
    # the unknown field warns once, no more and no less.
    from concurrent.futures import ThreadPoolExecutor
    warned = with_unknown_field(tmp_path)
    plain = SAMPLES / "rgb8_lzw.tif"
    expected = {plain: pavrot.imread(plain)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected[warned] = pavrot.imread(warned)
        with ThreadPoolExecutor(4) as pool:
            for path, image in pool.map(lambda p: (p, pavrot.imread(p)), [warned, plain] * 20):
                np.testing.assert_array_equal(image, expected[path])
    assert sum("tag 65000" in str(w.message) for w in caught) == 21
    assert all(isinstance(w.message, pavrot.TiffWarning) for w in caught)

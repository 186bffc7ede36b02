# _sources.py - what a TiffFile reads besides a path on disk: bytes, file-like objects, HTTP
# URLs (by range requests) and fsspec URLs, each as a reader the library calls back (bytes as
# their memory, which the extension reads itself).
import os
import threading
import urllib.request


class FileReader:
    """An open binary file-like object with seek and read; seek and read go
    together under a lock, since the reads of several threads share it."""

    def __init__(self, file):
        self._file = file
        self._lock = threading.Lock()
        with self._lock:
            at = file.tell()
            self.size = file.seek(0, os.SEEK_END)
            file.seek(at)

    def read_at(self, offset, count):
        with self._lock:
            self._file.seek(offset)
            return self._file.read(count)


class HttpReader:
    """A file on an HTTP server that serves Range requests: each read the
    library makes is one request for just those bytes, so a tiled file
    gives only the tiles asked for (and its directories)."""

    def __init__(self, url):
        self.url = url
        request = urllib.request.Request(url, method="HEAD")
        with urllib.request.urlopen(request) as response:
            self.size = int(response.headers["Content-Length"])

    def read_at(self, offset, count):
        if count == 0 or offset >= self.size:
            return b""
        last = min(self.size, offset + count) - 1
        request = urllib.request.Request(url=self.url, headers={"Range": f"bytes={offset}-{last}"})
        with urllib.request.urlopen(request) as response:
            if response.status != 206:
                raise OSError(f"{self.url}: the server ignored the range request "
                              f"(status {response.status})")
            return response.read()


def reader_of(source):
    """(reader, name) for a source the library cannot open by name, or
    None for a path of the local file system."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        # The extension reads a run of bytes from its memory itself.
        return memoryview(source).cast("B"), "<bytes>"
    if hasattr(source, "read") and hasattr(source, "seek"):
        return FileReader(source), getattr(source, "name", None) or "<file>"
    text = os.fspath(source)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if text.startswith(("http://", "https://")):
        return HttpReader(text), text
    if "://" in text and not text.startswith("file://"):
        try:
            import fsspec
        except ImportError:
            raise ValueError(f"{text}: reading URLs other than http needs fsspec") from None
        return FileReader(fsspec.open(text, "rb").open()), text
    return None

# _sources.py - what a TiffFile reads besides a path on disk: bytes, file-like objects, HTTP
# URLs (by range requests) and fsspec URLs, each as a reader the library calls back (bytes as
# their memory, which the extension reads itself).
import http.client
import os
import re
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


class _Fetch:
    """A fetch of bytes start to stop - 1 under way; others that need them
    wait for it rather than ask for them again."""

    def __init__(self, start, stop, window):
        self.start, self.stop, self.window = start, stop, window
        self.done = threading.Event()


class HttpReader:
    """A file on an HTTP server that serves Range requests.

    The library reads at most 64 KiB at a time, a strip or tile or a piece
    of a directory, and a request per read is mostly waiting.  So a read
    that misses what was fetched asks for more than it needs: at least
    READ_AHEAD_MIN bytes, and when it starts where a fetch ended (the strip
    after a strip), twice that fetch's window, up to READ_AHEAD_MAX.  A read
    elsewhere (a tile of another band, a directory at the end) starts again
    from READ_AHEAD_MIN, so a tiled file read by bands fetches little past
    the band.  The CACHED_BLOCKS fetches used last are kept: memory stays
    under CACHED_BLOCKS x READ_AHEAD_MAX per open URL.  The handles of a
    threaded read share it: a read of bytes that another thread is fetching
    waits for them, and a fetch stops where a block held or under way
    starts, so no byte is asked for twice while it is held.

    The server must answer 206 with the bytes of the file seen when it was
    opened: another status, a Content-Range that starts elsewhere, or a
    size or ETag other than the HEAD request's, fails the read.  A body that
    ends before the bytes the library asked for makes its read short, as a
    request of just those bytes would."""

    READ_AHEAD_MIN = 64 << 10
    READ_AHEAD_MAX = 1 << 20
    CACHED_BLOCKS = 8

    def __init__(self, url):
        self.url = url
        request = urllib.request.Request(url, method="HEAD")
        with urllib.request.urlopen(request) as response:
            self.size = int(response.headers["Content-Length"])
            self._etag = response.headers.get("ETag")
        self._lock = threading.Lock()
        self._blocks = []  # (start, bytes, window), the block used last at the end
        self._fetching = []  # _Fetch under way

    def read_at(self, offset, count):
        if count == 0 or offset >= self.size:
            return b""
        stop = min(self.size, offset + count)
        out = []
        at = offset
        while at < stop:
            piece, fetched = self._take(at, stop)
            out.append(piece)
            at += len(piece)
            if fetched and at < stop:
                break  # the body ended early: the read is short, as the server made it
        return b"".join(out)

    def _take(self, at, stop):
        """(bytes from at on, up to stop, whether they were fetched now)."""
        while True:
            with self._lock:
                for i, (start, data, _) in enumerate(self._blocks):
                    if start <= at < start + len(data):
                        self._blocks.append(self._blocks.pop(i))
                        return data[at - start:stop - start], False
                under_way = next((f for f in self._fetching if f.start <= at < f.stop), None)
                if under_way is None:
                    mine = self._plan(at, stop)
                    self._fetching.append(mine)
                    break
            under_way.done.wait()
        data = b""
        try:
            data = self._get(at, mine.stop, stop)
        finally:
            with self._lock:
                self._fetching.remove(mine)
                if data:
                    self._blocks.append((at, data, mine.window))
                    del self._blocks[:-self.CACHED_BLOCKS]
            mine.done.set()
        return data[:stop - at], True

    def _plan(self, at, stop):
        """The fetch for a read from at to stop that nothing held covers,
        under the lock."""
        window = self.READ_AHEAD_MIN
        held = [(start, start + len(data), w) for start, data, w in self._blocks]
        held += [(f.start, f.stop, f.window) for f in self._fetching]
        for _, end, w in held:
            if end == at:
                window = min(self.READ_AHEAD_MAX, max(window, 2 * w))
        last = min(self.size, max(stop, at + window))
        for start, _, _ in held:
            if stop <= start < last:
                last = start
        return _Fetch(at, last, window)

    def _get(self, at, last, stop):
        """Bytes at to last - 1 from the server; at least to stop unless its
        body ends early."""
        request = urllib.request.Request(url=self.url,
                                         headers={"Range": f"bytes={at}-{last - 1}"})
        with urllib.request.urlopen(request) as response:
            if response.status != 206:
                raise OSError(f"{self.url}: the server ignored the range request "
                              f"(status {response.status})")
            self._check(response, at)
            try:
                return response.read()
            except http.client.IncompleteRead as cut:
                # The connection ended inside the body.  What came serves
                # the read it was fetched for if it covers it; otherwise the
                # read fails, as a request of just its bytes would have.
                if len(cut.partial) < stop - at:
                    raise
                return cut.partial

    def _check(self, response, at):
        """Fails a response that is not of the bytes asked for of the file
        that was opened."""
        answered = response.headers.get("Content-Range", "")
        match = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+|\*)", answered.strip())
        if answered and match is None:
            raise OSError(f"{self.url}: the server answered a range of {answered!r}")
        if match is not None and int(match[1]) != at:
            raise OSError(f"{self.url}: the server answered bytes {match[1]}-{match[2]} for "
                          f"a request from byte {at}")
        if match is not None and match[3] != "*" and int(match[3]) != self.size:
            raise OSError(f"{self.url}: the file changed on the server since it was opened "
                          f"({self.size} bytes then, {match[3]} now)")
        etag = response.headers.get("ETag")
        if self._etag is not None and etag is not None and etag != self._etag:
            raise OSError(f"{self.url}: the file changed on the server since it was opened "
                          f"(ETag {self._etag} then, {etag} now)")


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

"""The exception and warning the library's reports become."""


class TiffError(Exception):
    """A failure the library reported: ``message`` is its text, ``category`` its kind
    ("data", "unsupported", "limit", "memory", "io", "call"), ``module`` what it named
    (most often the file)."""

    def __init__(self, message, category="call", module=""):
        super().__init__(message)
        self.message = message
        self.category = category
        self.module = module

    def __str__(self):
        return f"{self.module}: {self.message}" if self.module else self.message


class TiffWarning(UserWarning):
    """A warning the library reported while reading or writing."""

    def __init__(self, message, module=""):
        super().__init__(f"{module}: {message}" if module else message)
        self.message = message
        self.module = module

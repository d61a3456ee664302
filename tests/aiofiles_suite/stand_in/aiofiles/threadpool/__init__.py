"""aiofiles.threadpool, of vorrel: open() and wrap()."""

from vorrel import open, wrap

__all__ = ["open", "wrap"]

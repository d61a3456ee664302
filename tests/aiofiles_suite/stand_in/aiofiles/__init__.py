"""Stand-in for aiofiles, made of vorrel: what code written for aiofiles imports, mapped to
vorrel's counterparts. Only for the aiofiles test files beside it (see ../../conftest.py)."""

from vorrel import open

from . import threadpool

__all__ = ["open", "tempfile", "threadpool"]


def __getattr__(name: str) -> object:
    # aiofiles imports its tempfile module eagerly; here it is imported on first use, so that the
    # rest of the stand-in works where vorrel.tempfile is not there yet.
    if name == "tempfile":
        import importlib

        return importlib.import_module(".tempfile", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

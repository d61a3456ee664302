"""aiofiles.tempfile, of vorrel.tempfile."""

from vorrel.tempfile import *  # noqa: F403
from vorrel.tempfile import __all__  # noqa: F401

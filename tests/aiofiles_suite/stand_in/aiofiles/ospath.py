"""aiofiles.ospath, of vorrel.os.path."""

from vorrel.os.path import *  # noqa: F403
from vorrel.os.path import __all__  # noqa: F401

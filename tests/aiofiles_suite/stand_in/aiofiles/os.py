"""aiofiles.os, of vorrel.os."""

from vorrel.os import *  # noqa: F403
from vorrel.os import __all__, path  # noqa: F401

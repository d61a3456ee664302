"""The module surface: import, docstrings, backend information and the backend this run expects."""

import os
import pathlib
import sys
from importlib import metadata

import pytest

import _vorrel
import vorrel
from conftest import run_python

EXPECTED_INFO = {
    "io_uring": {
        "platform": "linux",
        "backend": "io_uring",
        "is_truly_async": True,
        "description": "io_uring - native async I/O (Linux 5.1+)",
    },
    "thread_pool": {
        "platform": "linux",
        "backend": "thread_pool",
        "is_truly_async": False,
        "description": "Thread pool - fallback mode (io_uring not available)",
    },
}


def test_this_run_uses_the_expected_backend():
    expected = os.environ.get("VORREL_EXPECT_BACKEND")
    if not expected:
        pytest.skip("VORREL_EXPECT_BACKEND not set (the README test command sets it)")
    info = _vorrel.get_backend_info()
    assert info == EXPECTED_INFO[expected]
    assert list(info) == ["platform", "backend", "is_truly_async", "description"]


def test_backend_info_is_a_new_equal_dict_each_call():
    first, second = _vorrel.get_backend_info(), _vorrel.get_backend_info()
    assert first == second and first is not second


# What the package adds in Python to the native module's names.
PACKAGE_FUNCTIONS = {"read_bytes", "read_text", "write_bytes", "write_text", "copyfile", "ring_operations",
                     "open", "BinaryFile", "TextFile"}
# aiofiles' calls: wrap() of an open file object, and the types it and the files' answers have.
PACKAGE_FUNCTIONS |= {"wrap", "Flag", "ThreadBinaryFile", "ThreadTextFile"}
PACKAGE_FUNCTIONS |= {"save", "read_file_into", "Path"}
PACKAGE_FUNCTIONS |= {"Batch", "read_many", "stat_many", "write_many"}


def test_package_reexports_the_native_module():
    assert _vorrel.__doc__ == "Cross-platform async file I/O module"
    for name in set(vorrel.__all__) - PACKAGE_FUNCTIONS:
        assert getattr(vorrel, name) is getattr(_vorrel, name)
    assert PACKAGE_FUNCTIONS <= set(vorrel.__all__)


# --- import ---------------------------------------------------------------------------------------

SOURCE_TREE = pathlib.Path(__file__).resolve().parents[1]


def test_import_fails_with_import_error_when_the_module_cannot_set_itself_up():
    """asyncio cannot be imported here, so the module could complete no operation: the import fails
    instead of loading a module that would fail later."""
    proc = run_python(
        """
        import sys
        sys.modules["asyncio"] = None  # blocks its import
        try:
            import _vorrel
        except ImportError as exc:
            print(type(exc).__name__, exc)
        """
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ImportError vorrel cannot start: cannot import asyncio\n", "")


WAIT_SETTINGS = ["VORREL_RING_STOP_GRACE_MS", "VORREL_IDLE_THREAD_LIFETIME_MS"]


@pytest.mark.parametrize("name", WAIT_SETTINGS)
@pytest.mark.parametrize(
    "value, accepted",
    [("0", True), ("250", True), ("600000", True), ("", True), ("600001", False), ("-1", False),
     ("1.5", False), ("10ms", False), (" 5", False), ("99999999999999999999", False)],
)
def test_wait_settings_from_the_environment(name, value, accepted):
    """Whole milliseconds up to ten minutes (empty: the default); anything else fails the import."""
    proc = run_python(
        """
        try:
            import _vorrel
            print("imported")
        except ImportError as exc:
            print(exc)
        """,
        env={**os.environ, name: value},
    )
    expected = "imported" if accepted else f"{name} must be a whole number of milliseconds from 0 to 600000, not '{value}'"
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, expected + "\n", "")


def test_this_interpreter_is_one_the_project_declares():
    """The classifiers name the CPython versions the test command builds and tests; the lowest is
    what requires-python admits."""
    declared = metadata.metadata("vorrel")
    prefix = "Programming Language :: Python :: 3."
    versions = [c.rsplit(" :: ", 1)[1] for c in declared.get_all("Classifier") if c.startswith(prefix)]
    assert "%d.%d" % sys.version_info[:2] in versions
    assert declared["Requires-Python"] == f">={min(versions, key=lambda v: tuple(map(int, v.split('.'))))}"


def test_version_is_the_distributions():
    """The build backend took the installed distribution's version from the package."""
    assert vorrel.__version__ == metadata.version("vorrel")


def test_version_when_run_from_the_source_tree_without_an_installed_distribution(tmp_path):
    """Only the native module and the package's sources on the path: no distribution metadata."""
    (tmp_path / pathlib.Path(_vorrel.__file__).name).symlink_to(_vorrel.__file__)
    proc = run_python(
        f"""
        import sys
        sys.path[:] = [{str(tmp_path)!r}, {str(SOURCE_TREE / "python")!r}] + [
            p for p in sys.path if "site-packages" not in p and p not in ("", ".")
        ]
        import vorrel
        print(vorrel.__version__, vorrel.__file__)
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{metadata.version('vorrel')} {SOURCE_TREE / 'python' / 'vorrel' / '__init__.py'}\n"

"""The module surface: import, docstrings, backend information and the backend this run expects."""

import os

import pytest

import _vorrel
import vorrel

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
PACKAGE_FUNCTIONS = {"read_bytes", "read_text", "write_bytes", "write_text", "copyfile", "ring_operations"}


def test_package_reexports_the_native_module():
    assert _vorrel.__doc__ == "Cross-platform async file I/O module"
    for name in set(vorrel.__all__) - PACKAGE_FUNCTIONS:
        assert getattr(vorrel, name) is getattr(_vorrel, name)
    assert PACKAGE_FUNCTIONS <= set(vorrel.__all__)

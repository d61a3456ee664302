"""The package's types as users see them: mypy --strict and pyright (strict) check the package
itself and tests/typing/*.py (typical use of every public name, with assert_type on every
result). Both find the engine's stub as a user's checker does: the stub-only package of an
installation (PEP 561), or the stub beside the module in a build tree. Skipped only where a
checker is not installed (both come with the test extra)."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _vorrel
import vorrel

USAGE_DIR = Path(__file__).parent / "typing"
USAGE = sorted(USAGE_DIR.glob("*.py"))
PACKAGE = Path(vorrel.__file__).parent
# The engine's stub: the stub-only package of an installation, or beside the module in a build tree.
STUB = next(
    path for path in (Path(_vorrel.__file__).parent / name for name in ("_vorrel-stubs/__init__.pyi", "_vorrel.pyi"))
    if path.exists()
)


def _installed(directory):
    return directory.name in ("site-packages", "dist-packages")


# Where this run's vorrel and _vorrel come from when not installed (a build tree, the source
# tree): the checkers are told; an installation they find themselves, as a user's would.
SEARCH_PATH = [str(d) for d in dict.fromkeys((PACKAGE.parent, Path(_vorrel.__file__).parent)) if not _installed(d)]


def checker_output(command, cwd, **extra):
    """The checker's exit status and output; it runs as a plain program, without the sanitizer
    runtimes a sanitized run preloads."""
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "MYPYPATH")}
    env.update(extra)
    completed = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=cwd, env=env)
    return completed.returncode, completed.stdout + completed.stderr


def test_usage_names_every_public_name():
    """The typing checks cover the package's whole public surface."""
    used = "\n".join(path.read_text() for path in USAGE)
    for name in vorrel.__all__:
        assert f"vorrel.{name}(" in used or f"vorrel.{name}," in used or f"vorrel.{name})" in used, name
    for module in (vorrel.os, vorrel.os.path):
        for name in module.__all__:
            if name != "path":
                assert f"{module.__name__}.{name}(" in used, f"{module.__name__}.{name}"


def test_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n")
    command = [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental", "--cache-dir", os.devnull,
               "-p", "vorrel", "-m", "_vorrel", *(arg for path in USAGE for arg in ("-m", path.stem))]
    code, output = checker_output(command, tmp_path, MYPYPATH=os.pathsep.join([*SEARCH_PATH, str(USAGE_DIR)]))
    assert code == 0, output


def test_pyright_strict(tmp_path):
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable)) or shutil.which("pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": SEARCH_PATH,
        "typeCheckingMode": "strict",
        # The engine is an extension module: its stub has no Python source beside it.
        "reportMissingModuleSource": False,
        # The package's modules share their private names; callers' arguments are checked at
        # run time whatever their declared types say, as the built-in checks them.
        "reportPrivateUsage": False,
        "reportUnnecessaryIsInstance": False,
    }))
    command = [pyright, "--pythonpath", sys.executable, str(PACKAGE), str(STUB), *map(str, USAGE)]
    code, output = checker_output(command, tmp_path)
    if code != 0 and " error" not in output:
        pytest.skip(f"pyright could not run (it needs Node.js): {output[-300:]}")
    assert code == 0, output

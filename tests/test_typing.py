"""The package's types as users see them: tests/typing/usage.py (typical vorrel.open code with
assert_type on every result) must pass mypy --strict and pyright. Skipped where a checker is
not installed (both come with the test extra)."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _vorrel
import vorrel

USAGE = Path(__file__).parent / "typing" / "usage.py"
# Where this run's vorrel and _vorrel come from (a build tree in development, else the install).
SEARCH_PATH = [str(Path(vorrel.__file__).parent.parent), str(Path(_vorrel.__file__).parent)]


def checker_environment(**extra):
    """The checkers run as plain programs: without the sanitizer runtimes a sanitized run preloads."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    env.update(extra)
    return env


def checker_output(command, cwd):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=cwd,
                               env=checker_environment())
    return completed.returncode, completed.stdout + completed.stderr


def test_mypy_accepts_typical_code(tmp_path):
    pytest.importorskip("mypy")
    config = tmp_path / "mypy.ini"
    # The generated extension stub is not ours to make strict; errors there are not the user's.
    config.write_text("[mypy]\nstrict = True\n\n[mypy-_vorrel]\nignore_errors = True\n")
    # mypy finds installed packages itself and refuses them on its search path.
    env_path = os.pathsep.join(p for p in SEARCH_PATH if Path(p).name not in ("site-packages", "dist-packages"))
    command = [sys.executable, "-m", "mypy", "--config-file", str(config), "--follow-imports=silent",
               "--no-incremental", "--cache-dir", os.devnull, str(USAGE)]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=tmp_path,
                               env=checker_environment(MYPYPATH=env_path))
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_pyright_accepts_typical_code(tmp_path):
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable)) or shutil.which("pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": SEARCH_PATH,
        "typeCheckingMode": "strict",
        "reportMissingModuleSource": False,
        "reportUnknownMemberType": False,
    }))
    shutil.copy(USAGE, tmp_path / "usage.py")
    code, output = checker_output([pyright, "--pythonpath", sys.executable, "usage.py"], tmp_path)
    if code != 0 and " errors, " not in output:
        pytest.skip(f"pyright could not run (it needs Node.js): {output[-300:]}")
    assert code == 0, output

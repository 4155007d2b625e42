"""The `dev` script's set-up when a step fails: after the tool's own output,
one line names the step and what it was to install, and the script stops
with the tool's exit status before building anything. The tools are stand-ins
on a PATH of their own, and the package index a closed port on the loopback
address, so nothing leaves the host."""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import venv

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEV = ROOT / "dev"
PYTHON_PACKAGES = ["numpy>=2", "scipy", "pytest", "matplotlib", "scikit-learn", "threadpoolctl", "h5py",
                   "networkx", "faiss-cpu", "anndata", "pytest-xdist"]

pytestmark = pytest.mark.skipif(not DEV.is_file() or shutil.which("bash") is None,
                                reason="needs the checkout's dev script and bash")


def stand_ins(folder, scripts):
    """A PATH folder holding the real tools `dev` needs before its set-up
    and `scripts` ({name: shell body}) in place of the others."""
    folder.mkdir()
    for tool in ("dirname", "id", "env"):
        os.symlink(shutil.which(tool), folder / tool)
    for name, body in scripts.items():
        (folder / name).write_text("#!/bin/sh\n" + body + "\n")
        (folder / name).chmod(0o755)
    return str(folder)


def run_dev(tmp_path, path, python=sys.executable, **env):
    env = dict({k: v for k, v in os.environ.items() if not k.startswith("PIP_")},
               PATH=path, PYTHON=python, SORVEL_BUILD_DIR=str(tmp_path / "build"), **env)
    return subprocess.run([shutil.which("bash"), str(DEV), "build"], env=env, capture_output=True,
                          text=True, timeout=120)


def said_last(run):
    """The script's own last line, after what the tools printed."""
    lines = run.stderr.strip().splitlines()
    assert len(lines) >= 2, run.stderr
    return lines[-1]


# ls finds no libomp, so the apt step runs; apt-get fails at one of its commands.
@pytest.mark.parametrize("failing", ["update", "install"])
def test_apt_step_that_fails_is_named(tmp_path, failing):
    calls = tmp_path / "apt-calls"
    path = stand_ins(tmp_path / "bin", {
        "ls": "exit 2",
        "sudo": 'exec "$@"',
        "apt-get": f'echo "$*" >>{calls}\n'
                   f'case " $* " in *" {failing} "*) echo "E: stand-in {failing} refused" >&2; exit 100;; esac',
    })
    run = run_dev(tmp_path, path)
    assert run.returncode == 100, run.stderr
    assert "E: stand-in" in run.stderr
    assert said_last(run) == (f"dev: set-up failed: apt-get {failing} (exit status 100); "
                              "it was to install: libomp-dev g++")
    # Nothing after the failing step ran: no second apt command, no pip, no build.
    assert len(calls.read_text().splitlines()) == (1 if failing == "update" else 2)
    assert not (tmp_path / "build").exists()


def test_pip_step_without_an_index_names_every_package(tmp_path):
    """A fresh interpreter (a virtual environment with pip only) and no
    cmake or ninja on the PATH: every package is missing, and the index, a
    closed port, refuses the download."""
    try:
        venv.create(tmp_path / "env", with_pip=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no virtual environment with pip here: {e}")
    python = tmp_path / "env" / "bin" / "python"
    path = stand_ins(tmp_path / "bin", {"ls": "exit 0"})
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        run = run_dev(tmp_path, path, python=str(python),
                      PIP_INDEX_URL=f"http://127.0.0.1:{closed.getsockname()[1]}/simple",
                      PIP_CONFIG_FILE=os.devnull, PIP_RETRIES="0", PIP_TIMEOUT="5", PIP_NO_CACHE_DIR="1",
                      PIP_DISABLE_PIP_VERSION_CHECK="1")
    assert run.returncode == 1, run.stderr
    assert "numpy" in run.stderr.rsplit("dev: set-up failed", 1)[0]  # pip's own words first
    assert said_last(run) == ("dev: set-up failed: pip install (exit status 1); it was to install: "
                              + " ".join(PYTHON_PACKAGES + ["cmake>=3.24", "ninja"]))
    assert not (tmp_path / "build").exists()

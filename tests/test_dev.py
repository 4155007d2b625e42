"""The `dev` script's set-up when a step fails: after the tool's own output,
one line names the step and what it was to install, and the script stops
with the tool's exit status before building anything. The tools are stand-ins
on a PATH of their own, and the package index a closed port on the loopback
address, so nothing leaves the host. (The README's section on building
tells the user so.)"""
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
                   "networkx", "faiss-cpu", "anndata", "pytest-xdist", "hdf5plugin"]

pytestmark = pytest.mark.skipif(not DEV.is_file() or shutil.which("bash") is None,
                                reason="needs the checkout's dev script and bash")


def stand_ins(folder, scripts, real=()):
    """A PATH folder holding the real tools `dev` needs before its set-up
    (and those `real` names, for a step past it) and `scripts` ({name: shell
    body}) in place of the others."""
    folder.mkdir()
    for tool in ("dirname", "id", "env", *real):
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


# A build folder configured for another checkout (this one copied with cp -r
# or moved, or the build folder copied) is configured afresh: else ninja
# re-runs CMake on the other checkout's folders, or CMake refuses a cache of
# another folder. A stand-in cmake writes what a configure writes and
# builds nothing; the interpreter stand-in finds no package missing.
CMAKE = """echo "$*" >>"$CALLS"
case "$1" in
  --version) echo "cmake version 3.28.3" ;;
  -S) printf '# For build in directory: %s\\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\\n' \\
        "$4" "$4" "$2" >"$4/CMakeCache.txt"
      echo configured >"$4/build.ninja" ;;
esac"""


@pytest.mark.parametrize("source, cache, afresh", [
    ("checkout", "build", False),
    ("checkout through a link", "build through a link", False),
    ("elsewhere", "build", True),                  # this checkout a copy of that one
    ("gone", "build", True),                       # this checkout moved from there
    ("checkout", "elsewhere", True),               # the build folder a copy
], ids=["this checkout", "through links", "copied checkout", "moved checkout", "copied build folder"])
def test_a_build_folder_of_another_checkout_is_configured_afresh(tmp_path, source, cache, afresh):
    build = tmp_path / "build"
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "checkout through a link").symlink_to(ROOT)
    (tmp_path / "build through a link").symlink_to(build)
    folders = {"checkout": ROOT, "build": build, "gone": tmp_path / "gone"}
    named = {k: str(folders.get(k, tmp_path / k)) for k in (source, cache)}
    (build / "CMakeFiles").mkdir(parents=True)
    (build / "CMakeFiles" / "stale").write_text("")
    (build / "package").mkdir()
    (build / "package" / "built.so").write_text("")
    (build / "build.ninja").write_text("stale")
    (build / "CMakeCache.txt").write_text(f"# For build in directory: {named[cache]}\n"
                                          f"CMAKE_CACHEFILE_DIR:INTERNAL={named[cache]}\n"
                                          f"CMAKE_HOME_DIRECTORY:INTERNAL={named[source]}\n")
    calls = tmp_path / "calls"
    path = stand_ins(tmp_path / "bin", {"ls": "exit 0", "python": "exit 0", "cmake": CMAKE, "ninja": "exit 0"},
                     real=("awk", "cat", "grep", "mkdir", "nproc", "rm", "tee"))
    run = run_dev(tmp_path, path, python=str(tmp_path / "bin" / "python"), CALLS=str(calls))
    assert run.returncode == 0, run.stderr
    said = calls.read_text().splitlines()
    configured = [c for c in said if c.startswith("-S ")]
    assert configured == ([f"-S {ROOT} -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release "
                           f"-DPython_EXECUTABLE={tmp_path / 'bin' / 'python'}"] if afresh else [])
    assert said[-1].startswith(f"--build {build} ")
    assert (build / "CMakeFiles" / "stale").exists() != afresh
    assert (build / "build.ninja").read_text().strip() == ("configured" if afresh else "stale")
    assert (build / "package" / "built.so").exists()                 # what it built is rebuilt over, not removed

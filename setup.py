"""Builds the rt_service wheel through the project's CMake build.

pip runs this via setuptools' PEP 517 backend (see pyproject.toml). What the
module is, and which files a Python installation of it holds, CMakeLists.txt
alone decides: this file configures and builds the CMake project and installs
its install component "python" (the module and its type stubs; not the
component "dev", the header and the CMake package that serve native code)
into a staging prefix, and the wheel holds what landed there.

CMAKE_ARGS (split as a shell would) adds configure options, for example
CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug".
"""

import importlib.util
import os
import re
import shlex
import shutil
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# setuptools' scratch space; apart from ./build, which is the CMake build
# directory of the test command.
SCRATCH = "build-pip"


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*rt_service\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt: no 'project(rt_service VERSION x.y.z' line to take the version from")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        wheel_root = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        jobs = self.parallel or os.cpu_count() or 1
        self.spawn([
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DRTS_EXT_SUFFIX={sysconfig.get_config_var('EXT_SUFFIX')}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DRTS_BUILD_TESTS=OFF",
            "-DRTS_BUILD_EXAMPLES=OFF",
            "-DRTS_BUILD_TOOLS=OFF",
            "-DRTS_INSTALL_PYTHONDIR=python",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ])
        self.spawn(["cmake", "--build", str(build_dir), "-j", str(jobs)])
        shutil.rmtree(stage, ignore_errors=True)
        self.spawn(["cmake", "--install", str(build_dir), "--prefix", str(stage),
                    "--component", "python"])
        shutil.copytree(stage / "python", wheel_root, dirs_exist_ok=True)


# pip's metadata step (dist_info) and the wheel itself need bdist_wheel: the
# package wheel's, or setuptools' own from 70.1 on. Without either,
# setuptools stops with "invalid command 'bdist_wheel'"; say what to do.
WHEEL_COMMANDS = {"dist_info", "bdist_wheel", "editable_wheel"}
if WHEEL_COMMANDS.intersection(sys.argv[1:]) and not (
        importlib.util.find_spec("wheel") or importlib.util.find_spec("setuptools.command.bdist_wheel")):
    sys.exit("rt_service: building with pip needs the package 'wheel', which this environment lacks: "
             "pip install wheel, or make the venv with --system-site-packages (it then sees Debian's "
             "python3-wheel)")

os.makedirs(ROOT / SCRATCH, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("rt_service", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}},
)

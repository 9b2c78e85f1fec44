"""Builds the one extension module with CMake and installs it as the package.

The binary lands at vantor_protocol/__init__<ext-suffix>, so the installed
package has a regular package spec; its submodules are served from inside it.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("VANTOR_CMAKE_BUILD_DIR", ROOT / "build" / "pip"))
        build_dir.mkdir(parents=True, exist_ok=True)
        config = os.environ.get("VANTOR_CMAKE_BUILD_TYPE", "Release")
        subprocess.check_call(
            [
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-DCMAKE_BUILD_TYPE={config}",
                "-DVANTOR_BUILD_TESTS=" + os.environ.get("VANTOR_BUILD_TESTS", "OFF"),
            ]
        )
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call(
            ["cmake", "--build", str(build_dir), "--config", config,
             "--target", "vantor_protocol", "-j", jobs]
        )
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        candidates = [p for p in build_dir.rglob("vantor_protocol*" + suffix) if p.is_file()]
        if not candidates:
            raise RuntimeError(f"CMake did not produce vantor_protocol{suffix} in {build_dir}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(max(candidates, key=lambda p: p.stat().st_mtime), target)


setup(
    ext_modules=[Extension("vantor_protocol.__init__", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)

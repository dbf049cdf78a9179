"""Builds the extension zelvar02._core with CMake (python/CMakeLists.txt) from this repository's
tree, which holds the library and its run layer; everything else is in pyproject.toml.

    python3 -m pip install --no-build-isolation --no-index ./python

The CMake build lives in setuptools' build_temp (python/build/ for an in-tree build), so a
second install only rebuilds what changed. Environment: ZELVAR_SOURCE_DIR, the repository root
when this folder is not python/ inside it; ZELVAR_BUILD_JOBS, parallel compile jobs (default:
the cores, at most 8).
"""
import os
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        source = Path(os.environ.get("ZELVAR_SOURCE_DIR", HERE.parent)).resolve()
        if not (source / "src" / "frame" / "entry_points.h").is_file():
            sys.exit(f"zelvar02: {source} is not the zelvar02 repository (no src/frame/"
                     "entry_points.h); install from python/ inside a clone, or set "
                     "ZELVAR_SOURCE_DIR")
        target_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("ZELVAR_BUILD_JOBS") or str(min(8, os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(build),
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        f"-DZELVAR_SOURCE_DIR={source}",
                        f"-DPYTHON_EXECUTABLE={sys.executable}",
                        f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={target_dir}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_core", "-j", jobs],
                       check=True)


setup(ext_modules=[CMakeExtension("zelvar02._core")], cmdclass={"build_ext": CMakeBuild})

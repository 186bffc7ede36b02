# setup.py - builds the extension over the static library, which CMake builds from the tree
# beside this folder (or takes from PAVROT_BUILD_DIR, an existing build of it).
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(pavrot VERSION ([0-9.]+)", text).group(1)


class BuildWithLibrary(build_ext):
    """Builds and stages libpavrot.a first, then links the extension to it alone."""

    def run(self):
        build = os.environ.get("PAVROT_BUILD_DIR")
        if build:
            build = Path(build).resolve()
        else:
            build = Path(self.build_temp).resolve() / "library"
            subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build),
                                   "-DCMAKE_BUILD_TYPE=Release", "-DPAVROT_TESTS=OFF",
                                   "-DPAVROT_BENCH=OFF", "-DPAVROT_TOOL=OFF"])
            jobs = os.environ.get("JOBS", "8")
            subprocess.check_call(["cmake", "--build", str(build), "-j", jobs,
                                   "--target", "pavrot_static"])
        archive = build / "libpavrot.a"
        if not archive.exists():
            sys.exit(f"no static library at {archive}")
        for ext in self.extensions:
            ext.include_dirs += [str(ROOT / "include"), str(build / "include")]
            ext.extra_objects = [str(archive)]
            # The library's own engines, as its pkg-config file names them.
            ext.libraries += ["webp", "zstd", "jpeg", "z", "deflate", "m"]
            ext.extra_link_args += ["-pthread"]
        super().run()


setup(
    name="pavrot",
    version=project_version(),
    description="Read and write TIFF files as numpy arrays through the PAVROT library",
    packages=["pavrot"],
    package_data={"pavrot": ["py.typed", "__init__.pyi"]},
    ext_modules=[Extension("pavrot._pavrot", ["src/_pavrot.cpp"], depends=["src/_sources.h"],
                           include_dirs=[numpy.get_include()], language="c++",
                           extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden"])],
    cmdclass={"build_ext": BuildWithLibrary},
    python_requires=">=3.9",
    install_requires=["numpy"],
)

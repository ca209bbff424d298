"""Builds the Python module for pip (see pyproject.toml): the extension with
the filters and the C interface compiled into it, as the CMake build
compiles them (the arithmetic unfused; the AVX2 and AVX-512 kernels each in
a file of its own with its instruction set, chosen at run time)."""
import pathlib
import re
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def version():
    header = (ROOT / "library/include/unsharp.h").read_text()
    parts = [re.search(rf"#define UNSHARP_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def pybind11_include():
    # Debian's pybind11-dev, or the pybind11 module where one is installed.
    for folder in (sysconfig.get_paths()["include"] + "/..", "/usr/include", "/usr/local/include"):
        if (pathlib.Path(folder) / "pybind11/pybind11.h").exists():
            return str(pathlib.Path(folder).resolve())
    import pybind11

    return pybind11.get_include()


# The bytes depend on unfused double arithmetic; the C interface's symbols
# stay inside the module.
FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden", "-DUNSHARP_STATIC"]
KERNELS = {"filters/LaneKernelAvx2.cpp": "-mavx2", "filters/LaneKernelAvx512.cpp": "-mavx512f"}
SOURCES = ["python/UnsharpModule.cpp", "library/Unsharp.cpp"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "filters").glob("*.cpp") if str(p.relative_to(ROOT)) not in KERNELS)


class BuildWithKernels(build_ext):
    def build_extension(self, ext):
        objects = []
        for source, isa in KERNELS.items():
            objects += self.compiler.compile([source], output_dir=self.build_temp, include_dirs=ext.include_dirs,
                                             extra_postargs=FLAGS + [isa])
        ext.extra_objects = objects
        super().build_extension(ext)


setup(
    version=version(),
    ext_modules=[Extension("unsharp._unsharp", sources=SOURCES, language="c++",
                           include_dirs=[str(ROOT), str(ROOT / "library/include"), pybind11_include()],
                           extra_compile_args=FLAGS, extra_link_args=["-pthread"])],
    cmdclass={"build_ext": BuildWithKernels},
)

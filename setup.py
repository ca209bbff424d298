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


def filter_flags():
    # The rules the CMake build reads too: "*" for every filter source, else
    # a kernel file and its instruction set.
    every, kernels = [], {}
    for line in (ROOT / "filters/CompileFlags.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, *flags = line.split()
            if name == "*":
                every = flags
            else:
                kernels["filters/" + name] = flags
    return every, kernels


# The C interface's symbols stay inside the module.
EVERY, KERNELS = filter_flags()
FLAGS = ["-std=c++20", *EVERY, "-fvisibility=hidden", "-DUNSHARP_STATIC"]
SOURCES = ["python/UnsharpModule.cpp", "library/Unsharp.cpp"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "filters").glob("*.cpp") if str(p.relative_to(ROOT)) not in KERNELS)


class BuildWithKernels(build_ext):
    def build_extension(self, ext):
        objects = []
        for source, isa in KERNELS.items():
            objects += self.compiler.compile([source], output_dir=self.build_temp, include_dirs=ext.include_dirs,
                                             extra_postargs=FLAGS + isa)
        ext.extra_objects = objects
        super().build_extension(ext)


setup(
    version=version(),
    ext_modules=[Extension("unsharp._unsharp", sources=SOURCES, language="c++",
                           include_dirs=[str(ROOT), str(ROOT / "library/include"), pybind11_include()],
                           extra_compile_args=FLAGS, extra_link_args=["-pthread"])],
    cmdclass={"build_ext": BuildWithKernels},
)

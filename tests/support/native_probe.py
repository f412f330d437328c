"""Builds the test probes of tests/native with the CMake the project builds with."""
import os
import shutil
import subprocess
import sys

NATIVE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "native")


def _tool(name):
    return shutil.which(name, path=os.path.dirname(sys.executable)) or shutil.which(name)


def build(build_dir, target):
    cmake = _tool("cmake")
    assert cmake, "cmake is needed to build the test probes (it comes with the build dependencies)"
    configure = [cmake, "-S", NATIVE, "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DCORVANE_WERROR=ON"]
    ninja = _tool("ninja")
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build_dir), "--target", target, "--config", "Release"],
                   check=True, capture_output=True)
    name = target + (".exe" if os.name == "nt" else "")
    # Multi-configuration generators (Visual Studio) put it under Release/.
    for exe in (os.path.join(str(build_dir), name), os.path.join(str(build_dir), "Release", name)):
        if os.path.exists(exe):
            return exe
    raise AssertionError(f"{name} not built in {build_dir}")

"""Cross-build check for Windows x64: `make windows-check`.

Builds both extension modules for Windows x64 with MinGW-w64 (the project's
warning flags, as errors) against this interpreter's public 3.12 headers and
tools/windows/pyconfig.h, links each .pyd against an import library for
python312.dll made from the headers' PyAPI_FUNC/PyAPI_DATA declarations,
and checks what the .pyd files import and export. Where Wine runs, the pure
C++ cores' probes also run as Windows programs and must print what the
Linux build prints, byte for byte.

Exit status 0 when everything holds; otherwise the last line on stderr
says what broke, in one line. The build, its logs and the probe outputs stay
in the build folder (default build/windows-check).
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "tools", "windows")
TRIPLET = "x86_64-w64-mingw32"
# The posix-threads flavour, as in mingw-w64-x86_64.cmake.
CXX = TRIPLET + "-g++-posix"
MODULES = ("Corvane", "Add_strategy_Corvane")
SOURCE_DIRS = ("strategy", "installer", "common", "odds", "tests/native")

# DLLs every Windows installation has in System32: the kernel and the C
# runtimes (msvcrt.dll, which MinGW links; the Universal CRT and its
# api-ms-win-crt-* forwarders, which MSVC links). Nothing else may be
# imported: neither MinGW's nor MSVC's C++ runtime (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll, msvcp140.dll, vcruntime140*.dll).
SYSTEM_DLLS = re.compile(
    r"(kernel32|ntdll|msvcrt|ucrtbase|advapi32|user32|bcrypt|api-ms-win-(crt|core)-[a-z0-9-]+)\.dll",
    re.IGNORECASE,
)


class CheckFailed(Exception):
    """What broke, in one line."""


def log_path(build, name):
    return os.path.join(build, name + ".log")


def run(cmd, build, log, **kwargs):
    """Runs cmd with its output in build/<log>.log; returns the output."""
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", **kwargs)
    with open(log_path(build, log), "a", encoding="utf-8") as f:
        f.write("$ " + " ".join(cmd) + "\n" + proc.stdout + "\n")
    return proc


def tool(name):
    found = shutil.which(name, path=os.path.dirname(sys.executable)) or shutil.which(name)
    if not found:
        raise CheckFailed(f"{name} not found (Debian's g++-mingw-w64-x86-64 and mingw-w64-tools; "
                          "`make windows-check` installs them as root)")
    return found


# ---------------------------------------------------------------- headers

def interpreter_include():
    include = sysconfig.get_paths()["include"]
    if sys.version_info[:2] != (3, 12):
        raise CheckFailed(f"the interpreter is {sys.version.split()[0]}, not 3.12")
    if not os.path.exists(os.path.join(include, "Python.h")):
        raise CheckFailed(f"no Python.h in {include} (the interpreter's headers are missing)")
    return include


def stage_headers(include, build):
    """The public headers (Include/ and Include/cpython/, not internal/) with
    the Windows pyconfig.h in place of this interpreter's: a header includes
    "pyconfig.h" from its own folder first, so the two cannot be mixed by
    include paths alone."""
    staged = os.path.join(build, "include")
    shutil.rmtree(staged, ignore_errors=True)
    os.makedirs(os.path.join(staged, "cpython"))
    for sub in ("", "cpython"):
        folder = os.path.join(include, sub)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".h") and name != "pyconfig.h":
                shutil.copy(os.path.join(folder, name), os.path.join(staged, sub, name))
    shutil.copy(os.path.join(HERE, "pyconfig.h"), os.path.join(staged, "pyconfig.h"))
    return staged


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _code_lines(text):
    """The header without comments and preprocessor lines."""
    out = []
    directive = False
    for line in _strip_comments(text).splitlines():
        if directive or line.lstrip().startswith("#"):
            directive = line.rstrip().endswith("\\")
            continue
        out.append(line)
    return "\n".join(out)


_API_FUNC = re.compile(r"\bPyAPI_FUNC\s*\(((?:[^()]|\([^()]*\))*)\)\s*((?:\w+(?:\s*\([^()]*\))?\s+)*?)(\w+)\s*\(")
_API_DATA = re.compile(r"\bPyAPI_DATA\s*\(((?:[^()]|\([^()]*\))*)\)\s*([^;]*);")


def public_api(staged):
    """Names declared PyAPI_FUNC / PyAPI_DATA in the staged public headers,
    and the private (underscore) ones among them that a public macro or
    inline function uses, directly or through private helpers: code reaches
    those through the public API (_Py_Dealloc behind Py_DECREF, _Py_NoneStruct
    behind Py_None, _PyArg_ParseTupleAndKeywords_SizeT behind
    PyArg_ParseTupleAndKeywords)."""
    funcs, data = set(), set()
    bodies = {}  # macro or inline function name -> its text
    for sub in ("", "cpython"):
        folder = os.path.join(staged, sub)
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".h"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = _strip_comments(f.read())
            code = _code_lines(text)
            funcs.update(m.group(3) for m in _API_FUNC.finditer(code))
            for m in _API_DATA.finditer(code):
                declarator = re.search(r"[A-Za-z_]\w*", m.group(2))
                if declarator:
                    data.add(declarator.group(0))
            for macro, body in _macros(text):
                bodies[macro] = bodies.get(macro, "") + " " + body
            for function, body in _inline_functions(code):
                bodies[function] = bodies.get(function, "") + " " + body
    # Only the C API's own names: cpython/pthread_stubs.h declares pthread_*
    # for a platform without threads, which python312.dll does not export.
    funcs = {name for name in funcs if re.match(r"_?Py", name)}
    data = {name for name in data if re.match(r"_?Py", name)}
    # A declaration under a renaming macro declares the new name too
    # (PY_SSIZE_T_CLEAN turns PyArg_ParseTuple into _PyArg_ParseTuple_SizeT).
    for name, body in list(bodies.items()):
        target = body.strip()
        if re.fullmatch(r"[A-Za-z_]\w*", target):
            if name in funcs:
                funcs.add(target)
            if name in data:
                data.add(target)
    declared = funcs | data
    # Closure from the public macros and inline functions.
    todo = [name for name in bodies if not name.startswith("_")]
    seen = set(todo)
    reached = set()
    while todo:
        for ident in re.findall(r"\b[A-Za-z_]\w*", bodies[todo.pop()]):
            if ident in declared and ident.startswith("_"):
                reached.add(ident)
            if ident in bodies and ident not in seen:
                seen.add(ident)
                todo.append(ident)
    return funcs, data, reached


def _macros(text):
    """(name, replacement text) of each #define."""
    logical = re.sub(r"\\\n", " ", text)
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)(.*)$", logical, flags=re.M):
        yield m.group(1), m.group(2)


def _inline_functions(code):
    """(name, body) of each static inline function."""
    for m in re.finditer(r"\bstatic\s+inline\b[^;{}]*?\b(\w+)\s*\([^;{}]*\)\s*\{", code):
        depth, i = 1, m.end()
        while depth and i < len(code):
            depth += {"{": 1, "}": -1}.get(code[i], 0)
            i += 1
        yield m.group(1), code[m.end():i]


def import_library(funcs, data, build):
    """python312.def from the declarations, and its import library."""
    def_file = os.path.join(build, "python312.def")
    with open(def_file, "w", encoding="utf-8") as f:
        f.write("LIBRARY python312.dll\nEXPORTS\n")
        for name in sorted(funcs - data):
            f.write(f"    {name}\n")
        for name in sorted(data):
            f.write(f"    {name} DATA\n")
    lib = os.path.join(build, "libpython312.dll.a")
    proc = run([tool(TRIPLET + "-dlltool"), "-d", def_file, "-D", "python312.dll", "-l", lib],
               build, "implib")
    if proc.returncode != 0:
        raise CheckFailed(f"dlltool could not make the import library for python312.dll (see {log_path(build, 'implib')})")
    return lib


# ------------------------------------------------------ portability scan

# Tokens MSVC does not know. They are fine inside a block whose condition
# names the compilers that have them (__GNUC__, __clang__, __has_builtin).
_GCC_ONLY = re.compile(r"\b(__builtin_\w+|__attribute__|__int128\w*|__extension__|__typeof__|typeof"
                       r"|__asm__|__label__|__PRETTY_FUNCTION__|__restrict__)\b")
_GCC_GUARD = re.compile(r"__GNUC__|__clang__|__has_builtin|__has_attribute")


def portability_scan():
    for folder in SOURCE_DIRS:
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(base, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            _scan_file(os.path.relpath(path, ROOT), text)


def _scan_file(rel, text):
    # Comments and string literals blanked, line numbers kept.
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r'//[^\n]*|"(?:\\.|[^"\\\n])*"', "", text)
    stack = []  # per open #if: is this branch guarded for GCC/Clang?
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        directive = re.match(r"#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", stripped)
        if directive:
            kind, cond = directive.groups()
            if kind in ("if", "ifdef"):
                stack.append(bool(_GCC_GUARD.search(cond)))
            elif kind == "ifndef":
                stack.append(False)
            elif kind == "elif" and stack:
                stack[-1] = bool(_GCC_GUARD.search(cond))
            elif kind == "else" and stack:
                stack[-1] = False
            elif kind == "endif" and stack:
                stack.pop()
            continue
        m = _GCC_ONLY.search(line)
        if m and not any(stack):
            raise CheckFailed(f"{rel}:{number}: {m.group(1)} outside a block guarded for GCC/Clang "
                              "(MSVC has no such thing)")


# ------------------------------------------------------------ cross build

def configure_and_build(name, source, build_dir, build, extra):
    cmake = tool("cmake")
    ninja = tool("ninja")
    cmd = [cmake, "-S", source, "-B", build_dir, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
           "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_WERROR=ON"] + extra
    proc = run(cmd, build, name)
    if proc.returncode != 0:
        raise CheckFailed(f"{name}: CMake configure failed: {_first_error(proc.stdout)} (see {log_path(build, name)})")
    proc = run([cmake, "--build", build_dir], build, name)
    if proc.returncode != 0:
        raise CheckFailed(f"{name}: {_first_error(proc.stdout)} (see {log_path(build, name)})")


def _first_error(output):
    for pattern in (r"^.*undefined reference.*$", r"^.*multiple definition.*$",
                    r"^\S+:\d+:\d+: (?:fatal )?error:.*$", r"^.*\berror\b.*$", r"^CMake Error.*$"):
        m = re.search(pattern, output, flags=re.M)
        if m:
            line = m.group(0).strip().replace(ROOT + os.sep, "")
            return re.sub(r"\s+", " ", line)
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no output"


def cross_build_modules(staged, lib, build):
    out = os.path.join(build, "modules")
    configure_and_build("modules", ROOT, out, build, [
        f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(HERE, 'mingw-w64-x86_64.cmake')}",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DPython_INCLUDE_DIR={staged}",
        f"-DPython_LIBRARY={lib}",
    ])
    built = {}
    for folder, _, names in os.walk(out):
        for name in names:
            if name.endswith(".pyd"):
                built[name.split(".", 1)[0]] = os.path.join(folder, name)
    for module in MODULES:
        if module not in built:
            raise CheckFailed(f"{module}: the cross build made no .pyd")
    pyds = {}
    for module, path in sorted(built.items()):
        # The name the host's interpreter looks for.
        pyd = os.path.join(build, f"{module}.cp312-win_amd64.pyd")
        shutil.copy(path, pyd)
        pyds[module] = pyd
    return pyds


# ---------------------------------------------------------- .pyd checks

def pe_tables(path, build):
    """(exports, {dll: [imported names]}) of a PE file, from objdump -p."""
    proc = run([tool(TRIPLET + "-objdump"), "-p", path], build, "objdump")
    if proc.returncode != 0:
        raise CheckFailed(f"objdump could not read {os.path.basename(path)}")
    text = proc.stdout
    exports = []
    m = re.search(r"\[Ordinal/Name Pointer\] Table.*?\n((?:\s+\[\s*\d+\].*\n)*)", text)
    if m:
        exports = [line.split()[-1] for line in m.group(1).splitlines() if line.strip()]
    imports = {}
    for block in re.finditer(r"DLL Name: (\S+)\n(.*?)(?=\n\s*\n|\Z)", text, flags=re.S):
        names = []
        for line in block.group(2).splitlines():
            parts = line.split()
            # "<hint> <name>" rows under "vma:  Hint/Ord Member-Name Bound-To"
            if len(parts) >= 3 and re.fullmatch(r"[0-9a-f]+", parts[0]) and re.fullmatch(r"\d+", parts[1]):
                names.append(parts[2])
        imports[block.group(1)] = names
    return exports, imports


def gendef_exports(path, build):
    """The export names of a DLL as gendef writes them into a .def file."""
    proc = subprocess.run([tool("gendef"), "-", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace")
    with open(log_path(build, "gendef"), "a", encoding="utf-8") as f:
        f.write(f"$ gendef - {path}\n{proc.stdout}{proc.stderr}\n")
    if proc.returncode != 0 or "EXPORTS" not in proc.stdout:
        raise CheckFailed(f"gendef could not read the exports of {os.path.basename(path)}")
    names = []
    for line in proc.stdout.split("EXPORTS", 1)[1].splitlines():
        line = line.split(";", 1)[0].strip()
        if line:
            names.append(line.split()[0].split("@")[0])
    return names


def check_pyd(module, pyd, funcs, data, reached, build):
    table, imports = pe_tables(pyd, build)
    exports = gendef_exports(pyd, build)
    if sorted(table) != sorted(exports):
        raise CheckFailed(f"{os.path.basename(pyd)}: objdump and gendef disagree on the exports "
                          f"({table} against {exports})")
    base = os.path.basename(pyd)
    if exports != [f"PyInit_{module}"]:
        extra = [e for e in exports if e != f"PyInit_{module}"]
        what = f"also exports {', '.join(extra[:5])}" if extra else "does not export PyInit_" + module
        raise CheckFailed(f"{base} {what} (its one export must be PyInit_{module})")
    python = [dll for dll in imports if dll.lower() == "python312.dll"]
    if not python:
        raise CheckFailed(f"{base} imports nothing from python312.dll")
    for dll in imports:
        if dll.lower() != "python312.dll" and not SYSTEM_DLLS.fullmatch(dll):
            raise CheckFailed(f"{base} imports {dll}, which is not part of Windows (link the runtime statically)")
    declared = funcs | data
    for name in imports[python[0]]:
        if name not in declared:
            raise CheckFailed(f"{base} imports {name} from python312.dll, which no public 3.12 header declares")
        if name.startswith("_") and name not in reached:
            raise CheckFailed(f"{base} imports {name} from python312.dll: private API (no public macro "
                              "or inline function of the 3.12 headers uses it)")
    return imports


# --------------------------------------------------------------- probes

def wine_command():
    for candidate in ("wine64", "/usr/lib/wine/wine64", "wine"):
        found = shutil.which(candidate)
        if found:
            return found
    return None


def rounding_input():
    """Doubles for the rounding probe: the awkward ones (halves, cents near
    the algorithm's limits, signed zeros, infinities, NaN) and many drawn
    on a fixed seed, as raw bytes."""
    rng = random.Random(20251224)
    values = [0.0, -0.0, 0.005, 0.015, 0.125, 2.675, 1.005, -1.005, 0.004, 0.0049999999999999,
              2.0 ** 45, 2.0 ** 45 - 0.5, 2.0 ** 52, 2.0 ** 52 - 0.25, 1e300, 5e-324,
              float("inf"), float("-inf"), float("nan")]
    for _ in range(40000):
        values.append(rng.randrange(-10 ** 9, 10 ** 9) / 100 + rng.choice((0.0, 0.005, -0.005, 1e-9)))
    for _ in range(20000):
        bits = rng.getrandbits(64)
        values.append(struct.unpack("<d", bits.to_bytes(8, "little"))[0])
    for _ in range(20000):
        values.append(rng.uniform(2.0 ** 44, 2.0 ** 53) * rng.choice((1, -1)))
    return struct.pack(f"<{len(values)}d", *values)


def run_probe(cmd, stdin, build, env=None):
    proc = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=600)
    with open(log_path(build, "probes-run"), "a", encoding="utf-8") as f:
        f.write("$ " + " ".join(cmd) + f"\nexit {proc.returncode}, {len(proc.stdout)} bytes\n"
                + proc.stderr.decode("utf-8", "replace")[-2000:] + "\n")
    return proc


def compare_probes(build):
    """Both probes built for Linux and for Windows; the Windows builds run
    under Wine and must print the Linux builds' bytes."""
    native = os.path.join(ROOT, "tests", "native")
    linux = os.path.join(build, "probes-linux")
    windows = os.path.join(build, "probes-windows")
    configure_and_build("probes-linux", native, linux, build, [])
    configure_and_build("probes-windows", native, windows, build, [
        f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(HERE, 'mingw-w64-x86_64.cmake')}"])
    for probe in ("round2_probe", "session_probe"):
        exe = os.path.join(windows, probe + ".exe")
        _, imports = pe_tables(exe, build)
        for dll in imports:
            if not SYSTEM_DLLS.fullmatch(dll):
                raise CheckFailed(f"{probe}.exe imports {dll}, which is not part of Windows")
    wine = wine_command()
    if wine is None:
        return "probes built; Wine not installed, so they did not run"
    env = dict(os.environ, WINEPREFIX=os.path.join(build, "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    inputs = {"round2_probe": rounding_input(), "session_probe": b""}
    for probe, stdin in inputs.items():
        ref = run_probe([os.path.join(linux, probe)], stdin, build)
        if ref.returncode != 0 or not ref.stdout:
            raise CheckFailed(f"{probe} (Linux build) failed with exit status {ref.returncode}")
        got = run_probe([wine, os.path.join(windows, probe + ".exe")], stdin, build, env)
        if got.returncode != 0:
            raise CheckFailed(f"{probe}.exe under Wine failed with exit status {got.returncode} "
                              f"(see {log_path(build, 'probes-run')})")
        with open(os.path.join(build, probe + ".linux.out"), "wb") as f:
            f.write(ref.stdout)
        with open(os.path.join(build, probe + ".windows.out"), "wb") as f:
            f.write(got.stdout)
        if got.stdout != ref.stdout:
            raise CheckFailed(f"{probe}: the Windows build differs from the Linux build "
                              f"{_first_difference(probe, stdin, ref.stdout, got.stdout)}")
    return f"probes identical under Wine ({len(inputs['round2_probe']) // 8} roundings, " \
           f"{ref.stdout.count(b'\n')} session lines)"


def _first_difference(probe, stdin, a, b):
    if len(a) != len(b):
        return f"({len(b)} bytes against {len(a)})"
    at = next(i for i in range(len(a)) if a[i] != b[i])
    if probe == "round2_probe":
        k = at // 8
        x, = struct.unpack_from("<d", stdin, 8 * k)
        ra, = struct.unpack_from("<d", a, 8 * k)
        rb, = struct.unpack_from("<d", b, 8 * k)
        return f"at round({x!r}, 2): {rb!r} against {ra!r}"
    line = a[:at].count(b"\n")
    return f"at line {line + 1}: {b.splitlines()[line].decode()!r} against {a.splitlines()[line].decode()!r}"


# ----------------------------------------------------------------- main

def pyconfig_check(staged, build):
    """tools/windows/pyconfig_check.cpp: the sizes pyconfig.h states against
    what the Windows compiler sees."""
    cmd = [tool(CXX), "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Wundef",
           "-Werror", "-I", staged, os.path.join(HERE, "pyconfig_check.cpp")]
    proc = run(cmd, build, "pyconfig")
    if proc.returncode != 0:
        raise CheckFailed(f"pyconfig.h: {_first_error(proc.stdout)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "windows-check"))
    parser.add_argument("--no-wine", action="store_true", help="build the probes but do not run them")
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build_dir)
    os.makedirs(build, exist_ok=True)
    for name in os.listdir(build):
        if name.endswith(".log"):
            os.remove(os.path.join(build, name))
    try:
        tool(CXX)
        include = interpreter_include()
        staged = stage_headers(include, build)
        pyconfig_check(staged, build)
        funcs, data, reached = public_api(staged)
        lib = import_library(funcs, data, build)
        portability_scan()
        pyds = cross_build_modules(staged, lib, build)
        for module, pyd in pyds.items():
            imports = check_pyd(module, pyd, funcs, data, reached, build)
            dlls = ", ".join(sorted(imports))
            print(f"windows-check: {os.path.basename(pyd)}: exports PyInit_{module} only; "
                  f"imports {len(imports['python312.dll'])} public names of python312.dll; DLLs {dlls}")
        if args.no_wine:
            print("windows-check: probes not run (--no-wine)")
        else:
            print("windows-check: " + compare_probes(build))
    except CheckFailed as failure:
        print(f"windows-check: FAILED: {failure}", file=sys.stderr)
        return 1
    print("windows-check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

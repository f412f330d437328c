"""The rules of the Windows cross-build check (tools/windows/windows_check.py,
run in full by `make windows-check`): which source text MSVC would refuse,
which python312 names count as public API, and what a .pyd may import and
export. The whole cross-build stays in `make windows-check`; here only small
modules are built, and only where MinGW-w64 is installed."""
import importlib.util
import os
import shutil
import subprocess
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location(
    "windows_check", os.path.join(ROOT, "tools", "windows", "windows_check.py"))
wc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wc)


# ------------------------------------------------------ portability scan

@pytest.mark.parametrize("source,flagged", [
    ("int f(unsigned x) { return __builtin_popcount(x); }", "__builtin_popcount"),
    ("#if defined(__GNUC__)\nint f(unsigned x) { return __builtin_popcount(x); }\n#endif", None),
    ("#ifdef _MSC_VER\nint f();\n#else\nint f(unsigned x) { return __builtin_ctz(x); }\n#endif",
     "__builtin_ctz"),  # the else of an MSVC block is not a GCC guard
    ("#if defined(__clang__) || defined(__GNUC__)\n#define LIKELY(x) __builtin_expect(x, 1)\n"
     "#else\n#define LIKELY(x) (x)\n#endif\nint g(int x) { return LIKELY(x); }", None),
    ("#ifdef __GNUC__\n#else\n__int128 wide;\n#endif", "__int128"),
    ("#ifndef __GNUC__\nvoid f() __attribute__((noinline));\n#endif", "__attribute__"),
    ("// __builtin_expect is GCC's\nconst char* s = \"__attribute__\";\n/* __int128\n */", None),
    ("#if __has_builtin(__builtin_expect)\n#if 1\nint x = __builtin_expect(1, 1);\n#endif\n#endif",
     None),  # nested inside a guard
    ("#if defined(__GNUC__)\n#elif defined(_MSC_VER)\nint y = __builtin_clz(1u);\n#endif",
     "__builtin_clz"),
])
def test_gcc_only_tokens_outside_guards(source, flagged):
    if flagged is None:
        wc._scan_file("x.cpp", source)
    else:
        with pytest.raises(wc.CheckFailed, match=rf"^x\.cpp:\d+: {flagged} outside a block guarded"):
            wc._scan_file("x.cpp", source)


def test_the_sources_pass_the_scan():
    wc.portability_scan()


# ------------------------------------------------------------ public API

@pytest.fixture(scope="module")
def api():
    return wc.public_api(sysconfig.get_paths()["include"])


@pytest.mark.parametrize("name,kind,allowed", [
    ("PyList_New", "func", True),
    ("PyArg_ParseTupleAndKeywords", "func", True),
    ("PyExc_TypeError", "data", True),
    ("PyFloat_Type", "data", True),
    # Reached through public macros and inline functions.
    ("_Py_Dealloc", "func", True),               # Py_DECREF
    ("_Py_NoneStruct", "data", True),            # Py_None
    ("_PyArg_ParseTupleAndKeywords_SizeT", "func", True),  # PyArg_ParseTupleAndKeywords
    ("_Py_BuildValue_SizeT", "func", True),      # Py_BuildValue
    # Declared in the public headers, used by no public macro: private.
    ("_PyUnicode_FromId", "func", False),
    ("_PyObject_LookupAttr", "func", False),
    ("_PyLong_AsInt", "func", False),
    # Internal headers only: not declared at all.
    ("_PyRuntime", None, False),
    ("_PyInterpreterState_GET", None, False),
    # Declared for a platform without threads (cpython/pthread_stubs.h): not the DLL's.
    ("pthread_mutex_lock", None, False),
])
def test_public_api_classification(api, name, kind, allowed):
    funcs, data, reached = api
    assert (name in funcs, name in data) == (kind == "func", kind == "data")
    if kind is not None:
        assert (not name.startswith("_") or name in reached) == allowed


# ------------------------------------------------------- .pyd checks

MINGW = shutil.which(wc.CXX)
needs_mingw = pytest.mark.skipif(
    MINGW is None or shutil.which("gendef") is None,
    reason="MinGW-w64 not installed (`make windows-check` installs it)")
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("CORVANE_SANITIZED")),
    reason="cross-compiles are left out of the sanitizer run")

MODULE = r'''
#define PY_SSIZE_T_CLEAN
#include <Python.h>
%(extra)s
static PyObject* answer(PyObject*, PyObject* arg) {
    %(body)s
}
static PyMethodDef methods[] = {{"answer", answer, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_probe() { return PyModule_Create(&def); }
'''
CLEAN = "Py_INCREF(arg); return arg;"


@pytest.fixture(scope="module")
def cross(tmp_path_factory):
    build = str(tmp_path_factory.mktemp("windows-check"))
    staged = wc.stage_headers(wc.interpreter_include(), build)
    funcs, data, reached = wc.public_api(staged)
    lib = wc.import_library(funcs, data, build)

    def make(body=CLEAN, extra="", static=True):
        src = os.path.join(build, "probe.cpp")
        with open(src, "w", encoding="utf-8") as f:
            f.write(MODULE % {"body": body, "extra": extra})
        pyd = os.path.join(build, "probe.pyd")
        cmd = [MINGW, "-std=c++17", "-O1", "-shared", "-I", staged, src, lib, "-o", pyd]
        if static:
            cmd[1:1] = ["-static-libgcc", "-static-libstdc++", "-static"]
        subprocess.run(cmd, check=True, capture_output=True)
        return wc.check_pyd("probe", pyd, funcs, data, reached, build)
    return make


@pytest.mark.parametrize("case,message", [
    (dict(body="PyObject* v = nullptr; Py_ssize_t n = 0;\n"
               "    if (!PyArg_Parse(arg, \"n\", &n)) return nullptr;\n"
               "    v = Py_BuildValue(\"(nO)\", n, Py_None); return v;"), None),
    (dict(body="PyObject* v = nullptr;\n"
               "    if (_PyObject_LookupAttr(arg, arg, &v) < 0) return nullptr; return v;"),
     r"imports _PyObject_LookupAttr from python312\.dll: private API"),
    (dict(extra='extern "C" __declspec(dllexport) int helper() { return 1; }'),
     r"also exports helper \(its one export must be PyInit_probe\)"),
    (dict(extra="#include <stdexcept>\n#include <string>\n"
                "static std::string text(int n) { if (n < 0) throw std::runtime_error(\"n\");"
                " return std::to_string(n); }",
          body="return PyUnicode_FromString(text(PyObject_IsTrue(arg)).c_str());", static=False),
     r"imports lib\S+\.dll, which is not part of Windows"),
])
@needs_mingw
@not_sanitized
def test_pyd_rules(cross, case, message):
    if message is None:
        imports = cross(**case)
        assert {"_Py_BuildValue_SizeT", "_PyArg_Parse_SizeT", "_Py_NoneStruct"} <= set(
            imports["python312.dll"])
    else:
        with pytest.raises(wc.CheckFailed, match=message):
            cross(**case)

// Compiled (not run) by the cross-build check: what tools/windows/pyconfig.h
// states against what the Windows x64 compiler itself sees, and the
// layouts the modules rely on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

static_assert(sizeof(short) == SIZEOF_SHORT, "SIZEOF_SHORT");
static_assert(sizeof(int) == SIZEOF_INT, "SIZEOF_INT");
static_assert(sizeof(long) == SIZEOF_LONG, "SIZEOF_LONG");
static_assert(sizeof(long long) == SIZEOF_LONG_LONG, "SIZEOF_LONG_LONG");
static_assert(sizeof(void*) == SIZEOF_VOID_P, "SIZEOF_VOID_P");
static_assert(sizeof(std::size_t) == SIZEOF_SIZE_T, "SIZEOF_SIZE_T");
static_assert(sizeof(std::uintptr_t) == SIZEOF_UINTPTR_T, "SIZEOF_UINTPTR_T");
static_assert(sizeof(std::time_t) == SIZEOF_TIME_T, "SIZEOF_TIME_T");
static_assert(sizeof(std::fpos_t) == SIZEOF_FPOS_T, "SIZEOF_FPOS_T");
static_assert(sizeof(off_t) == SIZEOF_OFF_T, "SIZEOF_OFF_T");
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T, "SIZEOF_WCHAR_T");
static_assert(sizeof(bool) == SIZEOF__BOOL, "SIZEOF__BOOL");
static_assert(sizeof(float) == SIZEOF_FLOAT && sizeof(double) == SIZEOF_DOUBLE, "SIZEOF_FLOAT/DOUBLE");

// LLP64: the C API's sizes are Py_ssize_t, never long.
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(long) == 4, "LLP64");
static_assert(PY_SSIZE_T_MAX == 0x7fffffffffffffffLL, "PY_SSIZE_T_MAX");
static_assert(sizeof(Py_hash_t) == 8, "Py_hash_t");
static_assert(sizeof(Py_UCS4) == 4 && sizeof(Py_UNICODE) == 2, "Py_UNICODE is wchar_t");

// Object headers as python312.dll lays them out.
static_assert(sizeof(PyObject) == 16 && offsetof(PyObject, ob_type) == 8, "PyObject");
static_assert(sizeof(PyVarObject) == 24, "PyVarObject");
static_assert(offsetof(PyTupleObject, ob_item) == 24, "PyTupleObject");
static_assert(offsetof(PyListObject, ob_item) == 24, "PyListObject");
static_assert(sizeof(PyFloatObject) == 24, "PyFloatObject");

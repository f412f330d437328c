/* pyconfig.h of CPython 3.12 for Windows x64 (the python.org build the host
 * runs on), for the cross-build check only: tools/windows/windows_check.py
 * puts it in place of the build interpreter's own pyconfig.h, beside that
 * interpreter's public 3.12 headers.
 *
 * It holds only what the public headers themselves test or use. Each value
 * says where it comes from; nothing here is taken from a Windows install.
 * Macros left undefined are undefined on purpose (see the end).
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || (!defined(__x86_64__) && !defined(_M_X64))
#  error "this pyconfig.h describes 64-bit Windows on x86-64 only"
#endif

/* Platform. The headers choose their Windows branches on these: osdefs.h
 * (path separators), pyerrors.h (PyErr_SetFromWindowsErr and friends, which
 * the C API documents as "Availability: Windows"), intrcheck.h and
 * pylifecycle.h. MS_WIN64 is the 64-bit build, MS_WIN32 any Win32 API build. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS

/* Threads: Windows native threads, not pthreads (pythread.h and
 * cpython/pythread.h pick the thread-key type on NT_THREADS). */
#define NT_THREADS

/* The interpreter is the DLL python312.dll, and extension modules link
 * against its import library (Python docs, "Building C and C++ Extensions
 * on Windows"). With HAVE_DECLSPEC_DLL pyport.h declares PyAPI_FUNC and
 * PyAPI_DATA as __declspec(dllimport) and PyMODINIT_FUNC as
 * __declspec(dllexport) (exports.h); pyport.h leaves this to the Windows
 * pyconfig.h ("All windows ports, except cygwin, are handled in
 * PC/pyconfig.h"). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* Sizes: Windows x64 is LLP64 (Microsoft C/C++ docs, "Data Type Ranges"
 * and "Fundamental types"): int and long are 4 bytes, long long and
 * pointers 8, wchar_t 2 (UTF-16), _Bool 1, float 4, double 8. time_t is
 * 64-bit unless _USE_32BIT_TIME_T is defined (CRT docs, "time, _time32,
 * _time64"); off_t is long, 4 bytes (CRT docs, <sys/types.h>); fpos_t is
 * 8 bytes (__int64). */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8

/* Py_ssize_t: the signed integer of size_t's size (PEP 353), here the
 * 64-bit integer (MSVC's __int64 is long long); the CRT has no ssize_t, so the
 * Windows build names it itself and sets HAVE_PY_SSIZE_T (pyport.h then
 * skips its own typedef). Its limits are LLONG_MAX / LLONG_MIN. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#define HAVE_PY_SSIZE_T 1

/* C runtime headers that the Universal CRT has (CRT docs, "C runtime
 * library reference"): <stddef.h> and <sys/stat.h>. */
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1

/* Build options of the python.org release: the small-object allocator
 * (C API docs, "The pymalloc allocator": enabled by default) and
 * docstrings kept (no --without-doc-strings). No Py_DEBUG: the release DLL
 * is python312.dll, the debug one python312_d.dll. */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

/* Left undefined, because the Windows CRT does not have them: <unistd.h>
 * (Python.h skips it on MS_WINDOWS), HAVE_SYS_TIME_H, HAVE_SYS_SELECT_H,
 * HAVE_PTHREAD_H, HAVE_FORK, HAVE_CLOCK_GETTIME and HAVE_SSIZE_T.
 * Byte order is little-endian: no WORDS_BIGENDIAN. pid_t comes from the C
 * runtime's headers (SIZEOF_PID_T unset: PyLong_FromPid is PyLong_FromLong,
 * as on Windows). */

#endif /* Py_CONFIG_H */

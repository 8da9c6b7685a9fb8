/* The configuration header of CPython 3.12 for 64-bit Windows, for building extension modules
   with mingw-w64 against the official python312.dll (the cross build, windows/cross.py). Only
   what the public and cpython/ headers read is here: the platform, the LLP64 type sizes of the
   Windows ABI, and the linkage of the API (imported from the DLL). A native build on Windows
   uses the pyconfig.h of the installed Python instead. */
#ifndef TALL_HERON_WINDOWS_PYCONFIG_H
#define TALL_HERON_WINDOWS_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes CPython 3.12 on 64-bit Windows (x86-64) only"
#endif

/* The platform. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The API comes from python312.dll: functions and data are imported, PyInit_* is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* The sizes of the LLP64 model: long stays 32 bits wide. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF__BOOL 1
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8

/* Py_ssize_t as the Windows build defines it (size_t's signed twin, a 64-bit integer). */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX LLONG_MAX

/* wchar_t is UTF-16, the same width as Py_UNICODE's 2-byte form. */
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_LARGEFILE_SUPPORT

/* The official build: 30-bit digits of ints, IEEE doubles, little endian, pymalloc. */
#define PYLONG_BITS_IN_DIGIT 30
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

#include <limits.h>

#endif

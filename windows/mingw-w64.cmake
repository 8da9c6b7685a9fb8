# Cross build of both modules for CPython 3.12 on 64-bit Windows with Debian's mingw-w64 (the
# win32 threads flavour of g++), driven by windows/cross.py. It passes
#   TALL_HERON_WINDOWS_PYTHON_INCLUDE  the Include/ of CPython 3.12 with our Windows pyconfig.h
#   TALL_HERON_WINDOWS_PYTHON_LIBRARY  the import library made from the real python312.dll
#   TALL_HERON_WINDOWS_PYTHON_STABLE_LIBRARY  the one made from python3.dll
# and a Python 3.12 of this machine as Python_EXECUTABLE, which only tells FindPython the version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc and libstdc++ linked in: each .pyd imports only python312.dll, KERNEL32.dll (advapi32.dll
# for the registration's page rights) and the C runtime, so it loads in a Python that ships none
# of mingw's DLLs. The win32 threads flavour: its libstdc++ takes its locks from Windows itself,
# where the posix one's needs winpthreads linked in, with the thread control of a whole POSIX
# threads library (SuspendThread, SetThreadContext, SetSystemTime...) that nothing here calls.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# What FindPython would ask a Windows interpreter; the modules end in .cp312-win_amd64.pyd. With
# every artifact given, FindPython searches for none: left one to find, it would look for a
# python3.12-config on PATH, and take this machine's libraries (-ldl) from the one it found.
set(Python_INCLUDE_DIR "${TALL_HERON_WINDOWS_PYTHON_INCLUDE}" CACHE PATH "")
set(Python_LIBRARY "${TALL_HERON_WINDOWS_PYTHON_LIBRARY}" CACHE FILEPATH "")
set(Python_SABI_LIBRARY "${TALL_HERON_WINDOWS_PYTHON_STABLE_LIBRARY}" CACHE FILEPATH "")
set(Python_SOABI "cp312-win_amd64" CACHE STRING "")

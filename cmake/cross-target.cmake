# What both cross toolchains share, read after they name the target's tree in
# CMAKE_FIND_ROOT_PATH: libraries, headers and packages come from that tree only, programs from
# this machine; and every executable, the tests' too, is linked statically, so that the
# emulator that runs them needs none of the target's libraries on this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

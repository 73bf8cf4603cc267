# Linux on another processor: cross-built with Debian's cross compilers, every program and test
# linked statically, and run under qemu-user. The preset names the target in three cache
# variables: ROMTOOLS_CROSS_TRIPLE (aarch64-linux-gnu), ROMTOOLS_CROSS_PROCESSOR (aarch64) and
# ROMTOOLS_QEMU (qemu-aarch64-static).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROMTOOLS_CROSS_TRIPLE ROMTOOLS_CROSS_PROCESSOR
     ROMTOOLS_QEMU)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ROMTOOLS_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${ROMTOOLS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROMTOOLS_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ROMTOOLS_CROSS_TRIPLE})
include(${CMAKE_CURRENT_LIST_DIR}/cross-target.cmake)

find_program(ROMTOOLS_QEMU_PATH NAMES ${ROMTOOLS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(ROMTOOLS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMTOOLS_QEMU_PATH})
endif()

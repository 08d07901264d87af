# What both cross builds share: Debian's TRIPLET-g++ (or clang++ --target=TRIPLET when
# CMAKE_CXX_COMPILER names clang++), the target's libraries under /usr/TRIPLET, and
# qemu-user to run the target's programs on this machine (ctest, test/run --arch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${LINEDETECT_TRIPLET})
set(LINEDETECT_TARGET_ROOT /usr/${LINEDETECT_TRIPLET})

if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_CXX_COMPILER_TARGET ${LINEDETECT_TRIPLET})
  # clang finds Debian's cross binutils by the triplet, its libstdc++ by the gcc install.
else()
  set(CMAKE_CXX_COMPILER ${LINEDETECT_TRIPLET}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH ${LINEDETECT_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: the target's dynamic loader and C library, for paths the program names absolutely.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${LINEDETECT_QEMU} -L ${LINEDETECT_TARGET_ROOT})
# Kept in the cache, so that a native build driving this one's service knows how to run it.
set(LINEDETECT_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "")

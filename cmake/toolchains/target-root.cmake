# What every cross build shares once its compiler is chosen: libraries and headers only
# from the target's root (LINEDETECT_TARGET_ROOT), programs from this machine, and the
# target's programs run under LINEDETECT_TARGET_EMULATOR (ctest, test/run --arch) when
# one is given.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_FIND_ROOT_PATH ${LINEDETECT_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(LINEDETECT_TARGET_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LINEDETECT_TARGET_EMULATOR})
  # Kept in the cache, so that a native build driving this one's service knows how to run it.
  set(LINEDETECT_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "")
endif()

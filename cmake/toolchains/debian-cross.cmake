# What the Debian cross builds share: Debian's TRIPLET-g++ (or clang++ --target=TRIPLET when
# CMAKE_CXX_COMPILER names clang++), the target's libraries under /usr/TRIPLET, and
# qemu-user to run the target's programs on this machine (ctest, test/run --arch).
set(CMAKE_LIBRARY_ARCHITECTURE ${LINEDETECT_TRIPLET})
set(LINEDETECT_TARGET_ROOT /usr/${LINEDETECT_TRIPLET})

if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_CXX_COMPILER_TARGET ${LINEDETECT_TRIPLET})
  # clang finds Debian's cross binutils by the triplet, its libstdc++ by the gcc install.
else()
  set(CMAKE_CXX_COMPILER ${LINEDETECT_TRIPLET}-g++)
endif()

# -L: the target's dynamic loader and C library, for paths the program names absolutely.
set(LINEDETECT_TARGET_EMULATOR /usr/bin/${LINEDETECT_QEMU} -L ${LINEDETECT_TARGET_ROOT})
include(${CMAKE_CURRENT_LIST_DIR}/target-root.cmake)

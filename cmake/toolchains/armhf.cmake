# 32-bit ARM, hard float (arm-linux-gnueabihf), with Debian's cross compilers.
# cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(LINEDETECT_TRIPLET arm-linux-gnueabihf)
set(LINEDETECT_QEMU qemu-arm-static)
set(LINEDETECT_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# 64-bit ARM (aarch64-linux-gnu), with Debian's cross compilers.
# cmake -S . -B build/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
set(LINEDETECT_TRIPLET aarch64-linux-gnu)
set(LINEDETECT_QEMU qemu-aarch64-static)
set(LINEDETECT_DEB_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

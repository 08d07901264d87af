# 32-bit little-endian MIPS (mipsel-linux-gnu), with Debian's cross compilers.
# cmake -S . -B build/mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake
set(LINEDETECT_TRIPLET mipsel-linux-gnu)
set(LINEDETECT_QEMU qemu-mipsel-static)
set(LINEDETECT_DEB_ARCH mipsel)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

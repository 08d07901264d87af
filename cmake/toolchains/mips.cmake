# 32-bit big-endian MIPS (mips-linux-gnu), with Debian's cross compilers.
# cmake -S . -B build/mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips.cmake
set(LINEDETECT_TRIPLET mips-linux-gnu)
set(LINEDETECT_QEMU qemu-mips-static)
set(LINEDETECT_DEB_ARCH mips)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

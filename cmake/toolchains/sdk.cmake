# A cross build with an appliance SDK's toolchain, which the firmware build system gives
# as a compiler prefix and a sysroot:
#   cmake -S . -B build/sdk -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/sdk.cmake \
#     -DLINEDETECT_SDK_PREFIX=/opt/sdk/bin/mipsel-linux- -DLINEDETECT_SDK_SYSROOT=/opt/sdk/sysroot
# LINEDETECT_SDK_PREFIX    what comes before g++, gcc, ar, strip (a path, or a name on PATH)
# LINEDETECT_SDK_SYSROOT   the target's root: its headers and libraries (--sysroot)
# LINEDETECT_SDK_EMULATOR  optional: the command that runs a target program here, e.g.
#                          "qemu-mipsel-static -L /opt/sdk/sysroot"; without it, configure with
#                          -DBUILD_TESTING=OFF, as the test programs cannot run
# LINEDETECT_SDK_DEB_ARCH  optional: the Debian architecture of the .deb CPack makes
# The toolchain file is read again for every check CMake compiles; the variables go along.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  LINEDETECT_SDK_PREFIX LINEDETECT_SDK_SYSROOT LINEDETECT_SDK_EMULATOR)
if(NOT LINEDETECT_SDK_PREFIX OR NOT LINEDETECT_SDK_SYSROOT)
  message(FATAL_ERROR "sdk.cmake needs -DLINEDETECT_SDK_PREFIX=... and -DLINEDETECT_SDK_SYSROOT=...")
endif()

set(CMAKE_CXX_COMPILER ${LINEDETECT_SDK_PREFIX}g++)
set(CMAKE_C_COMPILER ${LINEDETECT_SDK_PREFIX}gcc)
set(CMAKE_SYSROOT ${LINEDETECT_SDK_SYSROOT})
# The processor as the compiler names its target (mipsel-linux-gnu: mipsel).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE sdk_machine
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${sdk_machine}")
if(LINEDETECT_SDK_DEB_ARCH)
  set(LINEDETECT_DEB_ARCH ${LINEDETECT_SDK_DEB_ARCH})
endif()

set(LINEDETECT_TARGET_ROOT ${LINEDETECT_SDK_SYSROOT})
separate_arguments(LINEDETECT_TARGET_EMULATOR UNIX_COMMAND "${LINEDETECT_SDK_EMULATOR}")
if(LINEDETECT_TARGET_EMULATOR)
  # By its path: the system tests start the service through a link to it.
  list(POP_FRONT LINEDETECT_TARGET_EMULATOR emulator)
  find_program(emulator_path ${emulator} NO_CACHE REQUIRED)
  list(PREPEND LINEDETECT_TARGET_EMULATOR ${emulator_path})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/target-root.cmake)

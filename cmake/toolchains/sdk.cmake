# A cross build with an appliance SDK's toolchain, which the firmware build system gives
# as a compiler prefix and a sysroot:
#   cmake -S . -B build/sdk -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/sdk.cmake \
#     -DLINEDETECT_SDK_PREFIX=/opt/sdk/bin/mipsel-linux- -DLINEDETECT_SDK_SYSROOT=/opt/sdk/sysroot
# LINEDETECT_SDK_PREFIX    what comes before g++, gcc, ar, strip (a path, or a name on PATH)
# LINEDETECT_SDK_SYSROOT   the target's root: its headers and libraries (--sysroot). Optional
#                          for a compiler that finds its target's files itself, as Debian's
#                          cross compilers do; their target directory (/usr/TRIPLET, with
#                          include/ and lib/ but no usr/) is no sysroot and is taken as what
#                          that compiler uses, without --sysroot
# LINEDETECT_SDK_EMULATOR  optional: the command that runs a target program here, e.g.
#                          "qemu-mipsel-static -L /opt/sdk/sysroot"; without it, configure with
#                          -DBUILD_TESTING=OFF, as the test programs cannot run
# LINEDETECT_SDK_DEB_ARCH  optional: the Debian architecture of the .deb CPack makes
# The toolchain file is read again for every check CMake compiles; the variables go along.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  LINEDETECT_SDK_PREFIX LINEDETECT_SDK_SYSROOT LINEDETECT_SDK_EMULATOR)
if(NOT LINEDETECT_SDK_PREFIX)
  message(FATAL_ERROR "sdk.cmake needs -DLINEDETECT_SDK_PREFIX=... (and -DLINEDETECT_SDK_SYSROOT=... unless the compiler finds its target's files itself)")
endif()

set(CMAKE_CXX_COMPILER ${LINEDETECT_SDK_PREFIX}g++)
set(CMAKE_C_COMPILER ${LINEDETECT_SDK_PREFIX}gcc)
# The processor as the compiler names its target (mipsel-linux-gnu: mipsel).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE sdk_machine
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${sdk_machine}")
if(LINEDETECT_SDK_DEB_ARCH)
  set(LINEDETECT_DEB_ARCH ${LINEDETECT_SDK_DEB_ARCH})
endif()

# The target root the compiler uses by itself: where its C library is, one above that lib/.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6
  OUTPUT_VARIABLE sdk_libc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(sdk_own_root "")
if(IS_ABSOLUTE "${sdk_libc}" AND EXISTS "${sdk_libc}")
  file(REAL_PATH "${sdk_libc}" sdk_libc)
  get_filename_component(sdk_own_root "${sdk_libc}" DIRECTORY)
  get_filename_component(sdk_own_root "${sdk_own_root}" DIRECTORY)
endif()
set(sdk_root "${LINEDETECT_SDK_SYSROOT}")
if(sdk_root AND NOT IS_DIRECTORY "${sdk_root}/usr/include" AND IS_DIRECTORY "${sdk_root}/include")
  # A cross compiler's own target directory, not a sysroot: right only if it is the
  # compiler's own, which then needs no --sysroot.
  file(REAL_PATH "${sdk_root}" sdk_root_real)
  if(NOT sdk_root_real STREQUAL sdk_own_root)
    message(FATAL_ERROR "sdk.cmake: ${sdk_root} has include/ but no usr/include, so it is no sysroot, "
      "and ${CMAKE_CXX_COMPILER} does not take its files from it by itself (its C library is ${sdk_libc})")
  endif()
  set(sdk_root "")
endif()
if(sdk_root)
  set(CMAKE_SYSROOT ${sdk_root})
  set(LINEDETECT_TARGET_ROOT ${sdk_root})
elseif(sdk_own_root)
  set(LINEDETECT_TARGET_ROOT ${sdk_own_root})
else()
  message(FATAL_ERROR "sdk.cmake: ${CMAKE_CXX_COMPILER} finds no C library of its own: give -DLINEDETECT_SDK_SYSROOT=...")
endif()

separate_arguments(LINEDETECT_TARGET_EMULATOR UNIX_COMMAND "${LINEDETECT_SDK_EMULATOR}")
if(LINEDETECT_TARGET_EMULATOR)
  # By its path: the system tests start the service through a link to it.
  list(POP_FRONT LINEDETECT_TARGET_EMULATOR emulator)
  find_program(emulator_path ${emulator} NO_CACHE REQUIRED)
  list(PREPEND LINEDETECT_TARGET_EMULATOR ${emulator_path})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/target-root.cmake)

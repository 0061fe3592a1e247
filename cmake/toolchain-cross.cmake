# Cross-building for the box with Debian's cross compilers. Set by
# scripts/cross.sh:
#   KOX_CROSS_TRIPLET  GNU triplet of the compiler, e.g. arm-linux-gnueabi
#   KOX_CROSS_QEMU     user-mode emulator that runs the target's programs,
#                      e.g. qemu-arm-static (test discovery and ctest)
set(CMAKE_SYSTEM_NAME Linux)
if(KOX_CROSS_TRIPLET MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()
set(CMAKE_C_COMPILER ${KOX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KOX_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KOX_CROSS_TRIPLET})

# The cross C library lives in /usr/TRIPLET, the target's Debian packages
# (GoogleTest) in /usr/lib/TRIPLET through multiarch.
set(CMAKE_FIND_ROOT_PATH /usr/${KOX_CROSS_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(KOX_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOX_CROSS_QEMU} -L /usr/${KOX_CROSS_TRIPLET})
endif()

# Linux arm64 with Debian's cross compiler (g++-aarch64-linux-gnu), against
# Debian's arm64 libraries unpacked into a folder of their own
# (ZEQ_ARM64_SYSROOT, made by scripts/check-arm64.sh): Debian's arm64 OpenCV
# cannot be installed beside the amd64 one (its GDAL is not multi-arch), so
# the packages are unpacked rather than installed. Programs run under
# qemu-user with that folder as the library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ZEQ_ARM64_SYSROOT)
  set(ZEQ_ARM64_SYSROOT "$ENV{ZEQ_ARM64_SYSROOT}")
endif()
if(NOT ZEQ_ARM64_SYSROOT)
  message(FATAL_ERROR "Set ZEQ_ARM64_SYSROOT to the unpacked arm64 packages (scripts/check-arm64.sh makes it)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEQ_ARM64_SYSROOT)

# The C library and libstdc++ come from the cross compiler itself; everything
# else from the unpacked packages. Their libraries need each other at link
# time (rpath-link); BLAS and LAPACK sit where Debian's alternatives point, and
# a few libraries that are not multi-arch (GDAL's) in /usr/lib.
set(_zeq_arm64_libs
    ${ZEQ_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu ${ZEQ_ARM64_SYSROOT}/lib/aarch64-linux-gnu
    ${ZEQ_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/blas ${ZEQ_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/lapack
    ${ZEQ_ARM64_SYSROOT}/usr/lib)
string(REPLACE ";" ":" _zeq_arm64_rpath_link "${_zeq_arm64_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_zeq_arm64_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_zeq_arm64_rpath_link}")

set(CMAKE_FIND_ROOT_PATH ${ZEQ_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest run the arm64 programs through qemu-user.
string(REPLACE ";" ":" _zeq_arm64_ld_path
       "/usr/lib/aarch64-linux-gnu/blas;/usr/lib/aarch64-linux-gnu/lapack;/usr/lib")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${ZEQ_ARM64_SYSROOT};-E;LD_LIBRARY_PATH=${_zeq_arm64_ld_path})

# Cross-builds for arm64 on a Debian amd64 machine with the arm64
# architecture added: Debian's aarch64-linux-gnu cross compiler against the
# :arm64 library packages in /usr/lib/aarch64-linux-gnu. Tests run through
# qemu-user (tests/harness/test-arm64.sh).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The programs of the build machine, the libraries and headers of arm64's
# multiarch directories (which are the machine's own /usr).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads arm64's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# No -L: the emulated program's loader and libraries are the :arm64 packages
# at their own paths. Pointing qemu at the cross toolchain's libc instead
# mixes two libc versions, and the stack tests spin.
find_program(LOGREPORT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${LOGREPORT_QEMU_AARCH64}")

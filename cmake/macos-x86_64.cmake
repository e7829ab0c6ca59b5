# macOS x86_64, cross-compiled with zig (see zig-macos.cmake).
set(ZEQ_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)

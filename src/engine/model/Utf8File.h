#pragma once
#include <cstdio>
#include <string>

// Every path the plug-in is given or builds is UTF-8, on every platform. The
// C library's narrow fopen reads a path in the ANSI code page on Windows, so a
// model in C:\Users\José\ or a folder named in Japanese would not open there;
// every file the plug-in opens by name goes through here instead.
namespace zeq {

// std::fopen for a UTF-8 path (null for a null path or mode, or a path that is
// not valid UTF-8 on Windows, where it opens with the UTF-16 API).
FILE* openUtf8(const char* path, const char* mode);

// A name for the same file that a library opening narrow paths (OpenCV's video
// reader) can use: the path itself, except on Windows for a path outside ASCII,
// where it is the file's short (8.3) name when the volume keeps one, else "".
std::string narrowPathFor(const std::string& utf8Path);

}  // namespace zeq

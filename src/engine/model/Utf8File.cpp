/*
 * Opens files by UTF-8 path and finds narrow names for them. On Windows both go through widen,
 * which turns UTF-8 into UTF-16 and refuses invalid bytes. Elsewhere the path goes unchanged to
 * the C library.
 */
#include "engine/model/Utf8File.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#endif

namespace zeq {

#if defined(_WIN32)
namespace {

// False for bytes that are not UTF-8: MultiByteToWideChar would otherwise put
// U+FFFD in their place and open another file.
bool widen(const char* utf8, std::wstring& wide) {
  // A first call without a buffer returns the needed length; with -1 as the input length, that
  // count includes the terminator.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) return false;
  wide.assign(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], n) != n) return false;
  wide.resize(static_cast<std::size_t>(n - 1));  // without the terminator
  return true;
}

}  // namespace
#endif

FILE* openUtf8(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
#if defined(_WIN32)
  std::wstring widePath, wideMode;
  // The mode is widened too, because _wfopen takes a wide mode string.
  if (!widen(path, widePath) || !widen(mode, wideMode)) return nullptr;
  return _wfopen(widePath.c_str(), wideMode.c_str());
#else
  return std::fopen(path, mode);
#endif
}

std::string narrowPathFor(const std::string& utf8Path) {
#if defined(_WIN32)
  bool ascii = true;
  // A pure ASCII path reads the same in any code page, so it is returned as it is.
  for (const char c : utf8Path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return utf8Path;
  std::wstring wide;
  if (!widen(utf8Path.c_str(), wide)) return std::string();
  // The first call returns the size including the terminator; a second result that is not below n
  // means the name did not fit.
  const DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::wstring shortPath(n, L'\0');
  const DWORD written = GetShortPathNameW(wide.c_str(), &shortPath[0], n);
  if (written == 0 || written >= n) return std::string();
  shortPath.resize(written);
  std::string narrow;
  for (const wchar_t c : shortPath) {
    if (c >= 0x80) return std::string();  // no short name: the long one came back
    narrow.push_back(static_cast<char>(c));
  }
  return narrow;
#else
  return utf8Path;
#endif
}

}  // namespace zeq

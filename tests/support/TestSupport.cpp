/*
 * Provides test helpers: temporary directories deleted at process exit, whole-file byte reads and
 * writes, capture of what a FILE*-writing function produces, lookup of the project and shared data
 * folders, and two-person frames built from two video clips. Every directory makeTempDir creates
 * is recorded in one static list, which an atexit handler walks.
 */
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace zeq {
namespace testing {

namespace {
// The list is a function-local static, built on first use; makeTempDir forces that first use
// before registering the handler.
std::vector<std::string>& createdDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}
// Errors go into ec and are ignored, so a directory that is already gone does not stop removal of
// the rest.
void removeCreatedDirs() {
  std::error_code ec;
  for (const auto& d : createdDirs()) std::filesystem::remove_all(d, ec);
}
}  // namespace

std::string makeTempDir() {
  static std::once_flag once;
  // The list must exist before the exit handler is registered, so that it is
  // destroyed after the handler has run.
  std::call_once(once, [] {
    createdDirs();
    std::atexit(removeCreatedDirs);
  });
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy. An
  // empty return means it failed and nothing was recorded.
  std::string pattern = (std::filesystem::temp_directory_path() / "zeq-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  createdDirs().emplace_back(buf.data());
  return createdDirs().back();
}

std::vector<unsigned char> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty vector. The extra parentheses stop the first
  // argument being parsed as a function declaration.
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> bytesWrittenBy(const std::function<int(FILE*)>& write, int* result) {
  FILE* f = std::tmpfile();
  // If tmpfile fails, the result is empty and *result is left untouched.
  if (!f) return {};
  const int r = write(f);
  if (result) *result = r;
  // The size is the file position when write returns, so write must leave the position at the end
  // of its output. A negative ftell gives an empty result, and a short read below discards
  // everything.
  const long size = std::ftell(f);
  std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  std::rewind(f);
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  std::fclose(f);
  return bytes;
}

std::string sourceDir() { return ZEQ_SOURCE_DIR; }

std::string sharedDataDir() {
  // The environment variable wins only when it names an existing directory; otherwise the sibling
  // folder of the source tree is tried.
  if (const char* env = std::getenv("ZEQ_SHARED_DATA")) {
    if (std::filesystem::is_directory(env)) return env;
  }
  const std::filesystem::path candidate = std::filesystem::path(ZEQ_SOURCE_DIR) / ".." / "shared" / "data";
  if (std::filesystem::is_directory(candidate)) return std::filesystem::weakly_canonical(candidate).string();
  return std::string();
}

std::vector<cv::Mat> sideBySideClips(const std::string& left, const std::string& right, int side, int frames) {
  cv::VideoCapture a(left), b(right);
  std::vector<cv::Mat> out;
  cv::Mat fa, fb, ga, gb;
  // Reads a before b, so once either clip ends no more frames are kept. side must be at most 320
  // for both squares, placed at x 0 and x 320 from y 80, to fit the 640 x 480 frame.
  while (static_cast<int>(out.size()) < frames && a.read(fa) && b.read(fb)) {
    cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(110));
    cv::cvtColor(fa, ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(fb, gb, cv::COLOR_BGR2GRAY);
    cv::resize(ga, frame(cv::Rect(0, 80, side, side)), cv::Size(side, side), 0, 0, cv::INTER_AREA);
    cv::resize(gb, frame(cv::Rect(320, 80, side, side)), cv::Size(side, side), 0, 0, cv::INTER_AREA);
    out.push_back(frame);
  }
  return out;
}

}  // namespace testing
}  // namespace zeq

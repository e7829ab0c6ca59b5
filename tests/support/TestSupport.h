#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zeq {
namespace testing {

// A fresh, empty directory under the system's temporary directory; removed at exit.
std::string makeTempDir();

// Whole file as bytes (empty when it cannot be read).
std::vector<unsigned char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// What write(file) puts into a temporary file; its result goes to *result.
std::vector<unsigned char> bytesWrittenBy(const std::function<int(FILE*)>& write, int* result = nullptr);

// The project's data shipped with the repository (tests/data, models).
std::string sourceDir();

// The shared data folder beside the checkout (../shared/data), or "" when absent.
// Tests that need it call GTEST_SKIP() with a clear message when this is empty.
std::string sharedDataDir();

// Two people in front of one camera: up to `frames` grey 640 x 480 frames, the
// first clip's frames shrunk to side x side on the left half, the second's on
// the right half, on flat grey. Stops at the shorter clip.
std::vector<cv::Mat> sideBySideClips(const std::string& left, const std::string& right, int side, int frames);

}  // namespace testing
}  // namespace zeq

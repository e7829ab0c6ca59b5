// Drives the plug-in's exports for several faces in the order and with the
// arguments the bytes give (face count, face index, struct size, camera,
// frames of any size): whatever a host passes, no call may crash, write past
// the size it was given or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "plugin/UnityPluginInterface.h"

#ifndef ZEQ_ROOT
#error "ZEQ_ROOT must name the source tree"
#endif

namespace {

// Two copies of the sample frame side by side: two faces to find.
std::vector<unsigned char>& twoFaces(int& width, int& height) {
  static int w = 0, h = 0;
  static std::vector<unsigned char> rgba = [] {
    std::vector<unsigned char> pixels;
    const cv::Mat bgr = cv::imread(std::string(ZEQ_ROOT) + "/docs/sample_frame.png", cv::IMREAD_COLOR);
    if (bgr.empty()) return pixels;
    cv::Mat half, pair, out;
    cv::resize(bgr, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::hconcat(half, half, pair);
    cv::cvtColor(pair, out, cv::COLOR_BGR2RGBA);
    w = out.cols;
    h = out.rows;
    pixels.assign(out.data, out.data + out.total() * 4);
    return pixels;
  }();
  width = w;
  height = h;
  return rgba;
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  int small(int lo, int hi) { return lo + byte() % (hi - lo + 1); }
  float value() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void getFace(Bytes& in) {
  constexpr int kGuard = 64;
  const int index = in.small(-2, 9);
  const int structSize = in.byte() % 4 == 0 ? in.small(-8, 40) : in.small(0, 255) * 4;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::max(structSize, 0)) + kGuard, 0xA5);
  const int written = ZEQ_UnityGetFace(index, reinterpret_cast<ZeqFace*>(buffer.data()), structSize);
  // -1 (refused) or the bytes written, never more than the caller's size.
  if (written != -1 && (written < 0 || written > structSize)) std::abort();
  for (std::size_t i = static_cast<std::size_t>(std::max(structSize, 0)); i < buffer.size(); ++i)
    if (buffer[i] != 0xA5) std::abort();
  if (in.byte() % 8 == 0) ZEQ_UnityGetFace(index, nullptr, structSize);
}

void junkFrame(Bytes& in) {
  const int w = in.small(-1, 40), h = in.small(-1, 40);
  std::vector<unsigned char> rgba(static_cast<std::size_t>(std::max(w, 1) * std::max(h, 1) * 4));
  for (auto& p : rgba) p = in.byte();
  ZEQ_UnityTrackerUpdate(in.byte() % 16 == 0 ? nullptr : rgba.data(), w, h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  cv::setNumThreads(1);
  int w = 0, h = 0;
  if (twoFaces(w, h).empty() || ZEQ_UnityTrackerInit(ZEQ_ROOT "/models", nullptr, nullptr) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  int frames = 0;
  while (!in.empty()) {
    switch (in.byte() % 7) {
      case 0:
        ZEQ_UnitySetMaxFaces(in.small(-1, 10));
        break;
      case 1:
        if (ZEQ_UnityGetFaceCount() < 0) std::abort();
        break;
      case 2:
        getFace(in);
        break;
      case 3: {
        // Real frames cost milliseconds: a few per input.
        if (++frames > 6) break;
        int w = 0, h = 0;
        std::vector<unsigned char>& rgba = twoFaces(w, h);
        ZEQ_UnityTrackerUpdate(rgba.data(), w, h);
        if (in.byte() % 4 == 0) ZEQ_UnityShowResults(rgba.data(), w, h, 30.f);
        break;
      }
      case 4:
        junkFrame(in);
        break;
      case 5: {
        float camera[9];
        for (float& v : camera) v = in.value();
        ZEQ_UnitySetFaceCamera(in.byte() % 8 == 0 ? nullptr : camera);
        break;
      }
      case 6:
        ZEQ_UnitySetSmoothing(in.byte() % 2 == 0);
        break;
    }
  }
  return 0;
}

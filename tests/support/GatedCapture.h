#pragma once
// A stand-in camera for the background reader: read() blocks until the test
// releases the next frame (or finishes the source), so every interleaving of
// the reader and the polls is chosen by the test, not by the clock. Frame k is
// a small grey BGR picture of value k.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace zeq {
namespace testing {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;  // frames the test has let through
  int reads = 0;     // reads begun by the reader
  bool finished = false;
  // A delay per read instead of the gate: a steady camera of that frame time.
  std::chrono::microseconds frameTime{0};

  void release(int frames = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    released += frames;
    changed.notify_all();
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }
  // Waits (at most 20 s, a guard against a hang) until the reader has begun `n` reads.
  bool waitForReads(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return reads >= n; });
  }
};

class GatedCapture : public cv::VideoCapture {
 public:
  GatedCapture(std::shared_ptr<Gate> gate, cv::Size size) : gate_(std::move(gate)), size_(size) {}
  bool isOpened() const override { return true; }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FRAME_WIDTH) return size_.width;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return size_.height;
    return 0.0;
  }
  bool read(cv::OutputArray image) override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    const int index = gate_->reads++;
    gate_->changed.notify_all();
    if (gate_->frameTime.count() > 0) {
      gate_->changed.wait_for(lock, gate_->frameTime, [&] { return gate_->finished; });
    } else {
      gate_->changed.wait(lock, [&] { return gate_->released > index || gate_->finished; });
      if (gate_->released <= index) return false;
    }
    if (gate_->finished) return false;
    image.create(size_, CV_8UC3);
    image.getMat().setTo(cv::Scalar::all(index % 256));
    return true;
  }

 private:
  std::shared_ptr<Gate> gate_;
  cv::Size size_;
};

}  // namespace testing
}  // namespace zeq

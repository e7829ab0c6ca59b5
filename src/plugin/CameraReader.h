#pragma once
// The plug-in's camera, read on a thread of its own so that a host's poll never
// waits for the device: the thread grabs, turns and converts each frame to RGBA
// and leaves it for the next poll, which only swaps buffers. Tracking stays on
// the polling thread, so the tracker itself is never shared.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace zeq {
namespace plugin {

// Turns a grabbed frame upright by a rotation code (0 = 90 degrees clockwise,
// 1 = 180, 2 = 90 counter-clockwise, other = none) and converts it to RGBA;
// false for a pixel layout it cannot convert.
bool prepareCameraFrame(cv::Mat& grabbed, int rotateCode, cv::Mat& rgba);

class CameraReader {
 public:
  // A live camera keeps only its newest frame: a slow host sees fewer frames,
  // never older ones. A file keeps every frame: the reader waits for each to
  // be taken, so a replay shows the whole clip at whatever pace it is polled.
  enum class Backlog { KeepNewest, KeepEvery };
  enum class Take { NewFrame, NoNewFrame, Ended };

  CameraReader() = default;
  ~CameraReader();
  CameraReader(const CameraReader&) = delete;
  CameraReader& operator=(const CameraReader&) = delete;

  // Takes over an opened capture and starts reading it; a capture already
  // running is stopped first.
  void start(std::unique_ptr<cv::VideoCapture> capture, Backlog backlog, int rotateCode);
  // Ends the thread (after the read in progress), joins it, releases the capture.
  void stop();
  bool isOpen() const { return capture_ != nullptr; }
  // Swaps the newest frame not yet taken into `rgba`, without waiting. Ended
  // once the source has stopped delivering and every frame was taken.
  Take takeNewest(cv::Mat& rgba);

 private:
  void run();
  // One frame grabbed and prepared into `rgba`; false when the source ended.
  bool readOne(cv::Mat& grabbed, cv::Mat& rgba);
  // Leaves `rgba` for the next poll; false when stopping.
  bool handOver(cv::Mat& rgba);

  std::unique_ptr<cv::VideoCapture> capture_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable taken_;
  cv::Mat ready_;
  bool fresh_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  Backlog backlog_ = Backlog::KeepNewest;
  int rotateCode_ = -1;
};

}  // namespace plugin
}  // namespace zeq

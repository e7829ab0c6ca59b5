/*
 * A background thread reads the camera. readOne grabs and converts a frame, handOver swaps it into
 * ready_ and sets fresh_, and takeNewest swaps it out on the polling thread. mutex_ guards ready_
 * and the three flags. taken_ wakes a handOver that waits for the host in the every-frame mode.
 */
#include "plugin/CameraReader.h"

#include <utility>

#include <opencv2/imgproc.hpp>

namespace zeq {
namespace plugin {

bool prepareCameraFrame(cv::Mat& grabbed, int rotateCode, cv::Mat& rgba) {
  // Only 8-bit frames are converted.
  if (grabbed.depth() != CV_8U) return false;
  cv::Mat turned;
  switch (rotateCode) {
    case 0:
      cv::rotate(grabbed, turned, cv::ROTATE_90_CLOCKWISE);
      break;
    case 1:
      cv::rotate(grabbed, turned, cv::ROTATE_180);
      break;
    case 2:
      cv::rotate(grabbed, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      turned = grabbed;
      break;
  }
  switch (turned.channels()) {
    case 3:
      cv::cvtColor(turned, rgba, cv::COLOR_BGR2RGBA);
      return true;
    case 4:
      cv::cvtColor(turned, rgba, cv::COLOR_BGRA2RGBA);
      return true;
    case 1:
      cv::cvtColor(turned, rgba, cv::COLOR_GRAY2RGBA);
      return true;
    default:
      return false;
  }
}

CameraReader::~CameraReader() { stop(); }

void CameraReader::start(std::unique_ptr<cv::VideoCapture> capture, Backlog backlog, int rotateCode) {
  // The old thread must be joined before capture_ and the fields it reads are replaced.
  stop();
  capture_ = std::move(capture);
  backlog_ = backlog;
  rotateCode_ = rotateCode;
  fresh_ = false;
  ended_ = false;
  stopping_ = false;
  thread_ = std::thread(&CameraReader::run, this);
}

void CameraReader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Wakes a handOver waiting for its frame to be taken, so the join cannot block forever.
  taken_.notify_all();
  // The thread reads capture_ without the lock, so it must be joined before the release.
  if (thread_.joinable()) thread_.join();
  if (capture_) capture_->release();
  capture_.reset();
  ready_.release();
  fresh_ = false;
  ended_ = false;
}

CameraReader::Take CameraReader::takeNewest(cv::Mat& rgba) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fresh_) {
    // The host's previous frame becomes the reader's next buffer.
    cv::swap(ready_, rgba);
    fresh_ = false;
    taken_.notify_all();
    return Take::NewFrame;
  }
  // Ended is reported only when no frame is pending, so the last frame still reaches the host.
  return ended_ || !capture_ ? Take::Ended : Take::NoNewFrame;
}

void CameraReader::run() {
  cv::Mat grabbed, rgba;
  while (readOne(grabbed, rgba) && handOver(rgba)) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

bool CameraReader::readOne(cv::Mat& grabbed, cv::Mat& rgba) {
  // Nothing may escape the thread: std::terminate would take the host down.
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is checked between reads; a read in progress still finishes.
        if (stopping_) return false;
      }
      if (!capture_->read(grabbed) || grabbed.empty()) return false;
      if (prepareCameraFrame(grabbed, rotateCode_, rgba)) return true;
      // A frame in a layout that cannot be shown is skipped, as before.
    }
  } catch (...) {
    return false;
  }
}

bool CameraReader::handOver(cv::Mat& rgba) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With KeepNewest an untaken frame is simply overwritten.
  if (backlog_ == Backlog::KeepEvery) taken_.wait(lock, [this] { return !fresh_ || stopping_; });
  if (stopping_) return false;
  // The swap hands the thread the previous buffer to reuse.
  cv::swap(ready_, rgba);
  fresh_ = true;
  return true;
}

}  // namespace plugin
}  // namespace zeq

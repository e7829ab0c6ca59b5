// The plug-in's camera read on its own thread: polls never wait, a camera
// keeps only its newest frame, a file keeps every frame, and stopping joins
// the thread. The source is a gated stand-in, so no test depends on timing.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "plugin/CameraReader.h"
#include "plugin/PluginInternal.h"
#include "plugin/UnityPluginInterface.h"
#include "support/GatedCapture.h"

namespace {

using zeq::plugin::CameraReader;
using zeq::testing::Gate;
using zeq::testing::GatedCapture;

// Takes frames until one arrives or the reader ends; the frame's number, or -1.
int takeNext(CameraReader& reader, CameraReader::Take& result) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  cv::Mat rgba;
  for (;;) {
    result = reader.takeNewest(rgba);
    if (result == CameraReader::Take::NewFrame) return rgba.at<cv::Vec4b>(0, 0)[0];
    if (result == CameraReader::Take::Ended || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Source {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<cv::VideoCapture> capture() { return std::make_unique<GatedCapture>(gate, cv::Size(6, 4)); }
};

TEST(CameraReader, ACameraKeepsOnlyItsNewestFrame) {
  Source source;
  CameraReader reader;
  reader.start(source.capture(), CameraReader::Backlog::KeepNewest, -1);
  cv::Mat rgba;
  EXPECT_EQ(reader.takeNewest(rgba), CameraReader::Take::NoNewFrame);  // the reader waits in read()
  EXPECT_TRUE(rgba.empty());

  source.gate->release();
  ASSERT_TRUE(source.gate->waitForReads(2));  // frame 0 handed over, the next read begun
  CameraReader::Take result;
  EXPECT_EQ(takeNext(reader, result), 0);
  EXPECT_EQ(reader.takeNewest(rgba), CameraReader::Take::NoNewFrame);

  // Three frames while the host is busy: it sees only the last.
  source.gate->release(3);
  ASSERT_TRUE(source.gate->waitForReads(5));
  ASSERT_EQ(reader.takeNewest(rgba), CameraReader::Take::NewFrame);
  EXPECT_EQ(rgba.size(), cv::Size(6, 4));
  EXPECT_EQ(rgba.type(), CV_8UC4);
  EXPECT_EQ(rgba.at<cv::Vec4b>(3, 5), cv::Vec4b(3, 3, 3, 255));
  EXPECT_EQ(reader.takeNewest(rgba), CameraReader::Take::NoNewFrame);

  source.gate->finish();
  EXPECT_EQ(takeNext(reader, result), -1);
  EXPECT_EQ(result, CameraReader::Take::Ended);
  reader.stop();
  EXPECT_FALSE(reader.isOpen());
}

TEST(CameraReader, AFileKeepsEveryFrameInOrder) {
  Source source;
  CameraReader reader;
  reader.start(source.capture(), CameraReader::Backlog::KeepEvery, 1);
  source.gate->release(4);
  ASSERT_TRUE(source.gate->waitForReads(2));
  std::vector<int> seen;
  CameraReader::Take result;
  while (seen.size() < 4) {
    const int frame = takeNext(reader, result);
    if (frame < 0) break;
    seen.push_back(frame);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  source.gate->finish();
  EXPECT_EQ(takeNext(reader, result), -1);
  EXPECT_EQ(result, CameraReader::Take::Ended);
}

TEST(CameraReader, StoppingJoinsAReaderWaitingForItsFrameToBeTaken) {
  Source source;
  CameraReader reader;
  reader.start(source.capture(), CameraReader::Backlog::KeepEvery, -1);
  source.gate->release(3);
  ASSERT_TRUE(source.gate->waitForReads(2));  // frame 0 waits to be taken, frame 1 is read ahead
  reader.stop();
  cv::Mat rgba;
  EXPECT_EQ(reader.takeNewest(rgba), CameraReader::Take::Ended);
  EXPECT_TRUE(rgba.empty());
  // A second start after a stop reads the new source from its first frame.
  Source next;
  reader.start(next.capture(), CameraReader::Backlog::KeepNewest, -1);
  next.gate->release();
  CameraReader::Take result;
  EXPECT_EQ(takeNext(reader, result), 0);
  next.gate->finish();
  reader.stop();
}

// Through the exports: a poll returns at once with "no new frame" while the
// camera has none, then tracks and hands over the frame that arrives.
std::vector<cv::Size> g_frames;
void onFrame(uint64_t width, uint64_t height, unsigned char* rgba, int32_t) {
  if (rgba) g_frames.emplace_back(static_cast<int>(width), static_cast<int>(height));
}

TEST(CameraReader, PollsReportNoNewFrameUntilOneArrives) {
  ZEQ_UnityTrackerRelease();
  ZEQ_UnityRegisterCallbacks(nullptr, &onFrame);
  g_frames.clear();
  EXPECT_EQ(ZEQ_UnityPollVideoCapture(nullptr), -1);  // nothing open

  Source source;
  g_rotateCode = 0;  // a quarter turn: the host gets the frame upright
  zeq::plugin::startCameraCapture(source.capture(), false);
  int status = 1234;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ZEQ_UnityPollVideoCapture(&status), 0);
  EXPECT_EQ(status, 1234);
  EXPECT_TRUE(g_frames.empty());

  source.gate->release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int polled = 0;
  while ((polled = ZEQ_UnityPollVideoCapture(&status)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(status, 2);  // tracking is off until an initialisation
  ASSERT_EQ(g_frames.size(), 1u);
  EXPECT_EQ(g_frames[0], cv::Size(4, 6));
  EXPECT_EQ(ZEQ_UnityPollVideoCapture(&status), 0);

  source.gate->finish();
  ZEQ_UnityCloseVideoCapture();
  EXPECT_EQ(ZEQ_UnityPollVideoCapture(&status), -1);
  ZEQ_UnityRegisterCallbacks(nullptr, nullptr);
  g_rotateCode = -1;
}

}  // namespace

// The bridge linked statically, so its state can be inspected between calls.
#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detection/CascadeValidation.h"
#include "plugin/FrameConversion.h"
#include "plugin/PluginInternal.h"
#include "plugin/UnityPluginInterface.h"
#include "support/SyntheticModel.h"
#include "support/TestSupport.h"

namespace {

using namespace zeq::plugin;

// Paths of four temporary model directories built once for the whole test program.
struct ModelDirs {
  std::string tracked, lost, noModel, noDetector;
};

const ModelDirs& dirs() {
  // Built on first use inside a static, so every test shares the same directories. The lost model
  // differs from tracked only by classifierOffset 0, and is placed and then lost. noModel lacks
  // zeqTracker.model. noDetector is written with the last flag false, and init on it returns -2.
  static const ModelDirs d = [] {
    ModelDirs m;
    zeq::testing::SyntheticModelOptions lost;
    lost.classifierOffset = 0.f;
    m.tracked = zeq::testing::makeTempDir();
    m.lost = zeq::testing::makeTempDir();
    m.noModel = zeq::testing::makeTempDir();
    m.noDetector = zeq::testing::makeTempDir();
    EXPECT_EQ(zeq::testing::writeSyntheticModelDir(m.tracked, {}, true), 0);
    EXPECT_EQ(zeq::testing::writeSyntheticModelDir(m.lost, lost, true), 0);
    EXPECT_EQ(zeq::testing::writeSyntheticModelDir(m.noModel, {}, true), 0);
    std::filesystem::remove(m.noModel + "/zeqTracker.model");
    EXPECT_EQ(zeq::testing::writeSyntheticModelDir(m.noDetector, {}, false), 0);
    return m;
  }();
  return d;
}

// A fixture photo as a packed RGBA buffer (rows top to bottom).
cv::Mat faceFrame() {
  // The picture is read and converted once, and each call returns a clone, so tests may write into
  // their copy. A missing file yields an empty matrix, which SetUp turns into a failure.
  static const cv::Mat frame = [] {
    cv::Mat bgr = cv::imread(zeq::testing::sourceDir() + "/tests/data/takeo.png");
    cv::Mat rgba;
    if (!bgr.empty()) cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
  }();
  return frame.clone();
}

// A uniform grey 320 x 240 RGBA frame; while searching, pushing it returns -50.
cv::Mat blankFrame() { return cv::Mat(240, 320, CV_8UC4, cv::Scalar(90, 90, 90, 255)); }

// Hands a packed RGBA matrix to the bridge; the matrix lives for the whole call because it is a
// by-value parameter.
int push(cv::Mat frame) { return ZEQ_UnityTrackerUpdate(frame.data, frame.cols, frame.rows); }

// Asks for the length with a null buffer first, then reads into n + 1 bytes so that the terminator
// fits, and drops the terminator.
std::string lastError() {
  const int n = ZEQ_UnityGetLastError(nullptr, 0);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  ZEQ_UnityGetLastError(&text[0], n + 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string cascadeText() {
  const std::vector<unsigned char> bytes = zeq::testing::readFileBytes(dirs().tracked + "/face.xml");
  return std::string(bytes.begin(), bytes.end());
}

// The expectation fails when the pattern is absent, so a mutation that no longer applies cannot
// pass quietly with unchanged text.
std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The RGBA frame in another pixel format and layout: bytes per pixel, the
// channel order, padding after each row, and optionally the rows bottom-up.
std::vector<unsigned char> repack(const cv::Mat& rgba, int format, int rowBytes, bool bottomUp) {
  // For each format index, the RGBA channel written to each output byte. Formats 0 to 2 use four
  // bytes and 3 and 4 use three, while format 5 writes one byte where -1 stands for the grey
  // value.
  static const std::vector<std::vector<int>> order = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2},
                                                      {0, 1, 2}, {2, 1, 0}, {-1}};
  const std::vector<int>& channels = order[static_cast<std::size_t>(format)];
  cv::Mat grey;
  cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
  // Padding bytes are filled with 0xAB, so a conversion that read them would change its grey.
  std::vector<unsigned char> out(static_cast<std::size_t>(rowBytes) * rgba.rows, 0xAB);
  for (int y = 0; y < rgba.rows; ++y) {
    // For bottom-up layouts, picture row y goes to buffer row rows - 1 - y.
    unsigned char* row = &out[static_cast<std::size_t>(bottomUp ? rgba.rows - 1 - y : y) * rowBytes];
    for (int x = 0; x < rgba.cols; ++x)
      for (std::size_t c = 0; c < channels.size(); ++c)
        row[x * channels.size() + c] = channels[c] < 0 ? grey.at<unsigned char>(y, x)
                                                       : rgba.at<cv::Vec4b>(y, x)[channels[c]];
  }
  return out;
}

// The bridge keeps its state in globals, so each test starts and ends with a release, and starts
// with no callbacks registered.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEQ_UnityTrackerRelease();
    ZEQ_UnityRegisterCallbacks(nullptr, nullptr);
    ASSERT_FALSE(faceFrame().empty()) << "tests/data/takeo.png is missing";
  }
  void TearDown() override { ZEQ_UnityTrackerRelease(); }
};

TEST_F(Bridge, StatusFollowsSearchTrackAndLoss) {
  // Before it is enabled, an update returns 2 and leaves state at -1; once enabled but not
  // initialised, it returns -41.
  EXPECT_EQ(push(faceFrame()), 2);  // disabled: nothing happens
  EXPECT_EQ(state, -1);
  ZEQ_UnityTrackerEnable(true);
  EXPECT_EQ(push(faceFrame()), -41);
  EXPECT_EQ(state, -41);

  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(state, -1);
  EXPECT_TRUE(tracker.searching());
  // -7 is a time no measurement gives, so reading it back shows the update stored none.
  g_dTimeCost[0] = -7.0;
  EXPECT_EQ(push(blankFrame()), -50);
  EXPECT_EQ(push(blankFrame()), -50);
  EXPECT_EQ(ZEQ_UnityWorkTime(0), -7.0);  // no engine update, no time
  // Within one update the face is found and tracked, and the tracker leaves search mode.
  EXPECT_EQ(push(faceFrame()), 1);         // placed and tracked in the same frame
  EXPECT_FALSE(tracker.searching());
  EXPECT_GE(ZEQ_UnityWorkTime(0), 0.0);
  // While tracking, the detector does not run: a face-less frame keeps tracking
  // (the synthetic model's outcome does not depend on the picture).
  EXPECT_EQ(push(blankFrame()), 1);

  ZEQ_UnityTrackerEnable(false);
  g_dTimeCost[0] = -7.0;
  // Disabled again: the update returns 2, state keeps the last 1, and no time is stored.
  EXPECT_EQ(push(blankFrame()), 2);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(ZEQ_UnityWorkTime(0), -7.0);
  EXPECT_EQ(ZEQ_UnityGetTrackerPointNum(), 30);  // still answering from the last tracked frame
  ZEQ_UnityTrackerEnable(true);

  // Re-initialising searches on the next frame instead of reporting a loss from
  // the new engine's empty shape.
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().lost.c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(tracker.searching());
  EXPECT_EQ(push(blankFrame()), -50);
  EXPECT_EQ(push(faceFrame()), 0);  // placed, then lost by its confidence
  EXPECT_TRUE(tracker.searching());
  // State 0 marks the loss, and the tracker goes back to searching.
  EXPECT_EQ(state, 0);
  EXPECT_EQ(push(blankFrame()), -50);
  EXPECT_EQ(push(faceFrame()), 0);  // placed, then lost by its confidence
  EXPECT_TRUE(tracker.searching());

  ZEQ_UnityTrackerRelease();
  // Release resets state to -1, search mode and the init flag, and updates then return 2 as when
  // disabled.
  EXPECT_EQ(state, -1);
  EXPECT_TRUE(tracker.searching());
  EXPECT_FALSE(isTrackerInit);
  EXPECT_EQ(push(faceFrame()), 2);
  ZEQ_UnityTrackerRelease();  // twice is harmless
}

TEST_F(Bridge, DetectedBoxIsShrunkTowardsTheFaceCentre) {
  // The box keeps 90% of its side and moves right by 5% and down by 20%, so 200 gives 180 at (100
  // + 10, 40 + 40). With 99 the parts truncate: 89.1 to 89, 4.95 to 4, 19.8 to 19.
  EXPECT_EQ(zeq::FaceDetector::trackerBox(cv::Rect(100, 40, 200, 200)), cv::Rect(110, 80, 180, 180));
  EXPECT_EQ(zeq::FaceDetector::trackerBox(cv::Rect(0, 0, 99, 99)), cv::Rect(4, 19, 89, 89));
}

TEST_F(Bridge, ResultsAreCopiedWhileTrackingAndGatedOtherwise) {
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_NE(tracker.faceTracker, nullptr);
  const cv::Mat_<float> shape = tracker.faceTracker->shape.clone();
  const cv::Mat_<float> conf = tracker.faceTracker->confidence.clone();

  // One float more than needed, all set to -3, shows exactly where writing stops.
  std::vector<float> points(61, -3.f), confidence(31, -3.f);
  EXPECT_EQ(ZEQ_UnityGetPoints(points.data()), 30);
  // Output point 0 is shape point 2 and output point 29 is shape point 64; the shape stores x and
  // y of each point in turn.
  EXPECT_EQ(points[0], shape(2 * 2));
  EXPECT_EQ(points[1], shape(2 * 2 + 1));
  EXPECT_EQ(points[58], shape(2 * 64));
  EXPECT_EQ(points[59], shape(2 * 64 + 1));
  EXPECT_EQ(points[60], -3.f);  // exactly 60 floats
  EXPECT_EQ(ZEQ_UnityGetConfidence(confidence.data()), 30);
  // Output confidence 12 belongs to shape point 33.
  EXPECT_EQ(confidence[12], conf(33));
  EXPECT_EQ(confidence[30], -3.f);
  EXPECT_TRUE(ZEQ_UnityGetSmoothing());

  // Lost: every gated getter answers its default and writes nothing.
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().lost.c_str(), nullptr, nullptr), 0);
  // The lost model is placed and then lost within one push, leaving state 0.
  ASSERT_EQ(push(faceFrame()), 0);
  std::vector<float> p(60, -3.f), c(30, -3.f);
  float m[16], x = -3.f, y = -3.f, z = -3.f;
  for (float& v : m) v = -3.f;
  // A usable camera matrix, so that only the lost state can explain why nothing is written.
  float cam[9] = {1000, 0, 320, 0, 1000, 240, 0, 0, 1};
  int all[4] = {0, 1, 2, 3};
  EXPECT_EQ(ZEQ_UnityGetPoints(p.data()), 0);
  EXPECT_EQ(ZEQ_UnityGetConfidence(c.data()), 0);
  EXPECT_EQ(ZEQ_UnityGetTrackerPointNum(), 0);
  EXPECT_EQ(ZEQ_UnityGetPitchRadians(), 0.f);
  EXPECT_EQ(ZEQ_UnityGetYawRadians(), 0.f);
  EXPECT_EQ(ZEQ_UnityGetRollRadians(), 0.f);
  EXPECT_EQ(ZEQ_UnityGetScaleInImage(), 0.f);
  EXPECT_FALSE(ZEQ_UnityGetSmoothing());
  ZEQ_UnityGetTranslation(&x, &y, &z, 1000, 320, 240);
  ZEQ_UnityGetTranslationInImage(&x, &y);
  ZEQ_UnityGetTransform(m, cam, nullptr);
  ZEQ_UnityGetTransformEX(m, cam, nullptr, all, 4);
  // Every output still holds -3.
  for (float v : p) EXPECT_EQ(v, -3.f);
  for (float v : c) EXPECT_EQ(v, -3.f);
  for (float v : m) EXPECT_EQ(v, -3.f);
  EXPECT_EQ(cv::Vec3f(x, y, z), cv::Vec3f(-3, -3, -3));

  // Smoothing changes are ignored while nothing is tracked.
  ZEQ_UnitySetSmoothing(false);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(push(faceFrame()), 1);
  // A newly tracked face starts with smoothing on, whatever the earlier ignored call asked for.
  EXPECT_TRUE(ZEQ_UnityGetSmoothing());
  ZEQ_UnitySetSmoothing(false);
  EXPECT_FALSE(ZEQ_UnityGetSmoothing());
}

TEST_F(Bridge, FacesAreDescribedInTheStructTheHostSized) {
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  // No frame has been pushed yet, so there is no face to report.
  EXPECT_EQ(ZEQ_UnityGetFaceCount(), 0);
  ZeqFace face;
  EXPECT_EQ(ZEQ_UnityGetFace(0, &face, sizeof face), -1);  // no face yet
  // Maximum counts of 0, 9 and -1 are refused, while 3 and later 1 are accepted.
  for (int n : {0, 9, -1}) EXPECT_EQ(ZEQ_UnitySetMaxFaces(n), -1) << n;
  ASSERT_EQ(ZEQ_UnitySetMaxFaces(3), 0);
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_EQ(ZEQ_UnityGetFaceCount(), 1);  // one face in the picture
  // GetFace returns the number of bytes written, here the full size given.
  ASSERT_EQ(ZEQ_UnityGetFace(0, &face, sizeof face), static_cast<int>(sizeof face));
  // Ids start above 0, and status 1 matches the update's result.
  EXPECT_GT(face.id, 0);
  EXPECT_EQ(face.status, 1);
  std::vector<float> points(60);
  ASSERT_EQ(ZEQ_UnityGetPoints(points.data()), 30);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(face.points[i], points[i]);
  EXPECT_EQ(face.pitch, ZEQ_UnityGetPitchRadians());
  EXPECT_EQ(face.transform[15], 1.f);
  const int count = ZEQ_UnityGetExpressionCount();
  constexpr int kFaceOwn = sizeof face.expressions / sizeof face.expressions[0];
  // The expressions getter returns the struct's own expressions followed by its eye-look values.
  ASSERT_EQ(static_cast<std::size_t>(count), kFaceOwn + sizeof face.eyeLook / sizeof face.eyeLook[0]);
  std::vector<float> expressions(static_cast<std::size_t>(count));
  ASSERT_EQ(ZEQ_UnityGetExpressions(expressions.data(), count), count);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(i < kFaceOwn ? face.expressions[i] : face.eyeLook[i - kFaceOwn], expressions[static_cast<std::size_t>(i)])
        << i;
  // Fields added later come at the end: the eyes stay where the first hosts read them.
  EXPECT_EQ(offsetof(ZeqFace, eyes), 584u);
  std::vector<float> eyes(10);
  ASSERT_EQ(ZEQ_UnityGetEyes(eyes.data()), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(face.eyes[i], eyes[static_cast<std::size_t>(i)]) << i;

  // An older caller's smaller struct gets its leading fields only; bad
  // indices, null outputs and sizes below the id and status write nothing.
  std::vector<unsigned char> small(40, 0xAB);
  // Asked for 32 bytes, it writes exactly 32, and byte 32 keeps 0xAB.
  EXPECT_EQ(ZEQ_UnityGetFace(0, reinterpret_cast<ZeqFace*>(small.data()), 32), 32);
  EXPECT_EQ(small[32], 0xAB);
  // Seven bytes cannot hold the id and status, so the call gives -1.
  EXPECT_EQ(ZEQ_UnityGetFace(0, reinterpret_cast<ZeqFace*>(small.data()), 7), -1);
  EXPECT_EQ(ZEQ_UnityGetFace(1, &face, sizeof face), -1);
  EXPECT_EQ(ZEQ_UnityGetFace(-1, &face, sizeof face), -1);
  EXPECT_EQ(ZEQ_UnityGetFace(0, nullptr, sizeof face), -1);

  // The same face keeps its id; a re-initialisation starts the ids again.
  const int id = face.id;
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_EQ(ZEQ_UnityGetFace(0, &face, sizeof face), static_cast<int>(sizeof face));
  EXPECT_EQ(face.id, id);
  ASSERT_EQ(ZEQ_UnitySetMaxFaces(1), 0);
  ZEQ_UnityTrackerRelease();
  // After release the face count is 0.
  EXPECT_EQ(ZEQ_UnityGetFaceCount(), 0);
}

TEST_F(Bridge, SearchSettingsAreCheckedAndOutliveReleaseAndInit) {
  // Reads the tracker's search options at the moment of each call.
  const auto options = [] { return tracker.searchOptions(); };
  const std::string garbage = "<opencv_storage><cascade>nothing</cascade></opencv_storage>";
  // Minimum sides 19 and 1025, and options 4 and -1, are refused. Each refusal names the function
  // in the last error and keeps the default settings.
  for (const auto& bad : {std::pair<int, int>{19, 0}, {1025, 0}, {80, 4}, {80, -1}}) {
    EXPECT_EQ(ZEQ_UnitySetSearch(bad.first, bad.second), -1) << bad.first << " " << bad.second;
    EXPECT_NE(lastError().find("ZEQ_UnitySetSearch"), std::string::npos) << lastError();
    EXPECT_TRUE(options() == zeq::SearchOptions());
  }
  // The tracked model's own cascade is reused as a profile cascade, and the later garbage does not
  // replace it.
  ASSERT_EQ(ZEQ_UnitySetSearch(40, 3), 0);
  ASSERT_EQ(ZEQ_UnitySetProfileCascade(cascadeText().data(), static_cast<int>(cascadeText().size())), 0);
  EXPECT_EQ(ZEQ_UnitySetProfileCascade(garbage.data(), static_cast<int>(garbage.size())), -1);
  EXPECT_FALSE(tracker.profileDetector().empty()) << "a refused cascade keeps the one in use";
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  ZEQ_UnityTrackerRelease();
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  // The search settings and profile detector survive a release followed by a new init.
  EXPECT_EQ(options().minFaceSide, 40);
  EXPECT_EQ(options().options, 3);
  EXPECT_FALSE(tracker.profileDetector().empty());
  // A null cascade with length 0 removes the profile detector.
  EXPECT_EQ(ZEQ_UnitySetProfileCascade(nullptr, 0), 0);
  EXPECT_TRUE(tracker.profileDetector().empty());
  ASSERT_EQ(ZEQ_UnitySetSearch(80, 0), 0);
  // A side of 80 with options 0 equals the default settings.
  EXPECT_TRUE(options() == zeq::SearchOptions());
}

TEST_F(Bridge, CalibrationReportsFieldsOfView) {
  float K[9] = {1000, 0, 320, 0, 1000, 240, 0, 0, 1};
  float fx = 0, fy = 0;
  ZEQ_UnityCalibration(K, 640, 480, &fx, &fy);
  // The expected fields of view equal 2 atan(320 / 1000) = 35.49 and 2 atan(240 / 1000) = 26.99
  // degrees.
  EXPECT_NEAR(fx, 35.49, 0.01);
  EXPECT_NEAR(fy, 26.99, 0.01);
  float tx = 0, ty = 0, ux = 0, uy = 0;
  // 99.9 and 99 give the same result, so the width is truncated to whole pixels. The result
  // differs from that for 640, so the width enters and not just the matrix centre.
  ZEQ_UnityCalibration(K, 99.9f, 480, &tx, &ty);
  ZEQ_UnityCalibration(K, 99, 480, &ux, &uy);
  EXPECT_EQ(tx, ux);
  EXPECT_NE(tx, fx);
}

TEST_F(Bridge, OverlayTextTruncatesTowardsZero) {
  // Radians become degrees truncated toward zero: 0.5 rad is 28.65 and shows 28, -0.5 shows -28
  // and 0.01 shows 0. Positions 12.9 and -3.7 show 12 and -3, and fps is printed with six
  // decimals.
  const std::vector<std::string> lines = overlayLines(0.5f, -0.5f, 0.01f, 87.f, 12.9f, -3.7f, 480.2f, 30.f);
  const std::vector<std::string> expected = {"Pitch: 28",  "Yaw: -28",   "Roll: 0",    "Conf: 87",
                                             "head.x: 12", "head.y: -3", "head.z: 480", "fps: 30.000000"};
  EXPECT_EQ(lines, expected);
  // NaN truncates to 0, and 3e12, past the int range, shows as 2147483647.
  EXPECT_EQ(overlayLines(NAN, 0, 0, 0, 3e12f, 0, 0, 29.97f)[0], "Pitch: 0");
  EXPECT_EQ(overlayLines(NAN, 0, 0, 0, 3e12f, 0, 0, 29.97f)[4], "head.x: 2147483647");
  // Thirty ones give 100 percent, thirty values of 0.87 truncate to 87, and a count of 0 gives 0.
  const std::vector<float> ones(30, 1.f), high(30, 0.87f);
  EXPECT_EQ(meanConfidencePercent(ones.data(), 30), 100.f);
  EXPECT_EQ(truncateToInt(meanConfidencePercent(high.data(), 30)), 87);
  EXPECT_EQ(meanConfidencePercent(ones.data(), 0), 0.f);
}

TEST_F(Bridge, OverlayDrawsOnBottomUpBuffersOnlyWhileTracking) {
  const int width = 200, height = 600;
  cv::Mat buffer(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  const cv::Mat before = buffer.clone();
  // While nothing is tracked, both the buffer and time slot 1 stay untouched.
  g_dTimeCost[1] = -7.0;
  ZEQ_UnityShowResults(buffer.data, width, height, 30.f);
  EXPECT_EQ(cv::norm(buffer, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(ZEQ_UnityWorkTime(1), -7.0);

  // A tracked state with one point on the picture at (10.9, 20.2), the others far off.
  ASSERT_EQ(tracker.initialise(dirs().tracked.c_str()), 0);
  tracker.faceTracker->shape = cv::Mat_<float>(132, 1, -500.f);
  tracker.faceTracker->shape(2 * zeq::Tracker::selected[0]) = 10.9f;
  tracker.faceTracker->shape(2 * zeq::Tracker::selected[0] + 1) = 20.2f;
  tracker.publish();
  state = 1;
  ZEQ_UnityShowResults(buffer.data, width, height, 30.f);
  // The buffer is bottom-up, so picture row 20 is buffer row 600 - 1 - 20 = 579, and the point
  // truncates to column 10.
  const int row = height - 1 - 20;
  // Pixels 4 to either side carry the marker colour (200, 0, 0, 0), while the centre pixel is left
  // as it was.
  EXPECT_EQ(buffer.at<cv::Vec4b>(row, 10 + 4), cv::Vec4b(200, 0, 0, 0));
  EXPECT_EQ(buffer.at<cv::Vec4b>(row, 10 - 4), cv::Vec4b(200, 0, 0, 0));
  EXPECT_EQ(buffer.at<cv::Vec4b>(row, 10), cv::Vec4b(0, 0, 0, 255));
  EXPECT_GE(ZEQ_UnityWorkTime(1), 0.0);
  // Text lands in the picture's upper part, i.e. the buffer's last rows, in the text colour.
  const cv::Mat textBand = buffer.rowRange(height - 60, height - 20).colRange(20, 150);
  std::vector<cv::Mat> channels;
  cv::split(textBand, channels);
  // In the text band the first channel stays 0 and the third is set in more than 50 pixels, as the
  // text colour gives.
  EXPECT_EQ(cv::countNonZero(channels[0]), 0);
  EXPECT_GT(cv::countNonZero(channels[2]), 50);
  state = -1;
}

TEST_F(Bridge, FlipRoundTrips) {
  cv::Mat buffer(7, 5, CV_8UC4);
  cv::randu(buffer, 0, 255);
  const cv::Mat original = buffer.clone();
  // Codes 0, 1, -1 and 5 each change the random buffer, and a second flip with the same code
  // restores it.
  for (int code : {0, 1, -1, 5}) {
    ZEQ_UnityFlipImage(buffer.data, 5, 7, code);
    EXPECT_NE(cv::norm(buffer, original, cv::NORM_INF), 0.0) << code;
    ZEQ_UnityFlipImage(buffer.data, 5, 7, code);
    EXPECT_EQ(cv::norm(buffer, original, cv::NORM_INF), 0.0) << code;
  }
  ZEQ_UnityFlipImage(buffer.data, 5, 7, 0);
  // Code 0 turns the 7 rows upside down, so buffer row 6 now holds the former row 0.
  EXPECT_EQ(buffer.at<cv::Vec4b>(6, 2), original.at<cv::Vec4b>(0, 2));
}

TEST_F(Bridge, BadInputsGiveDocumentedResults) {
  // Initialisation.
  EXPECT_EQ(ZEQ_UnityTrackerInit(nullptr, nullptr, nullptr), -3);
  EXPECT_FALSE(isTrackerInit);
  EXPECT_EQ(ZEQ_UnityTrackerInit("/nonexistent-zeq-dir", nullptr, nullptr), -2);
  EXPECT_FALSE(isTrackerInit);
  EXPECT_FALSE(isTrackerEnable);

  // Model missing: tracking is enabled but a face can never be placed.
  EXPECT_EQ(ZEQ_UnityTrackerInit(dirs().noModel.c_str(), nullptr, nullptr), -1);
  EXPECT_TRUE(isTrackerInit);
  EXPECT_TRUE(isTrackerEnable);
  // -51: with no model, a face can never be placed.
  EXPECT_EQ(push(faceFrame()), -51);
  EXPECT_EQ(ZEQ_UnityGetTrackerPointNum(), 0);

  // Frames.
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  cv::Mat small = blankFrame();
  struct Frame {
    unsigned char* data;
    int width, height, status;
  };
  // Null pixels give -1. Zero, negative or oversized sides give -53, including 20000 x 1 and 1 x
  // 2^30, while a valid 1 x 1 or 320 x 240 blank frame gives -50. State records each status.
  for (const Frame& f : {Frame{nullptr, 320, 240, -1}, Frame{small.data, 0, 240, -53}, Frame{small.data, 320, 0, -53},
                         Frame{small.data, -320, 240, -53}, Frame{small.data, 320, -1, -53},
                         Frame{small.data, 20000, 1, -53}, Frame{small.data, 1, 1 << 30, -53},
                         Frame{small.data, 1, 1, -50}, Frame{small.data, 320, 240, -50}}) {
    EXPECT_EQ(ZEQ_UnityTrackerUpdate(f.data, f.width, f.height), f.status) << f.width << "x" << f.height;
    EXPECT_EQ(state, f.status);
  }

  // A re-initialisation without a detector changes nothing: the loaded one keeps searching.
  EXPECT_EQ(ZEQ_UnityTrackerInit(dirs().noDetector.c_str(), nullptr, nullptr), -2);
  EXPECT_TRUE(isTrackerInit);
  EXPECT_EQ(push(faceFrame()), 1);

  // Internal entry points that are not exported.
  EXPECT_EQ(ZEQ_UnityLoad(nullptr), -1);
  cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(0));
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().lost.c_str(), nullptr, nullptr), 0);
  // A 3-channel matrix is refused with -53, and a grey frame with the lost engine gives -4 and
  // state 0. After release the same frame gives -41.
  EXPECT_EQ(UpdateTracker(cv::Mat(4, 4, CV_8UC3)), -53);
  EXPECT_EQ(UpdateTracker(grey), -4);  // the engine has no shape
  EXPECT_EQ(state, 0);
  ZEQ_UnityTrackerRelease();
  EXPECT_EQ(UpdateTracker(grey), -41);

  // Work times.
  EXPECT_EQ(ZEQ_UnityWorkTime(-1), -1.0);
  EXPECT_EQ(ZEQ_UnityWorkTime(10), -1.0);
  for (int slot = 2; slot < 10; ++slot) EXPECT_EQ(ZEQ_UnityWorkTime(slot), 0.0);

  // Getters after release; null outputs are ignored.
  float x = 5, y = 5, z = 5;
  // After release the 3D scale reads 1, 1, 1, and a null output is skipped.
  ZEQ_UnityGetScale3D(&x, &y, &z);
  EXPECT_EQ(cv::Vec3f(x, y, z), cv::Vec3f(1, 1, 1));
  ZEQ_UnityGetScale3D(nullptr, &y, nullptr);
  EXPECT_EQ(ZEQ_UnityGetPoints(nullptr), 0);

  // Calibration with unusable input leaves the outputs alone.
  float fovX = -9, fovY = -9;
  float zeroFocal[9] = {0, 0, 320, 0, 1000, 240, 0, 0, 1};
  float nanCentre[9] = {1000, 0, NAN, 0, 1000, 240, 0, 0, 1};
  float good[9] = {1000, 0, 320, 0, 1000, 240, 0, 0, 1};
  // Each call is unusable in one way: a null matrix, a zero focal length, a NaN centre, a width of
  // 0.5, a NaN height, a width of 1e30 or a null output.
  ZEQ_UnityCalibration(nullptr, 640, 480, &fovX, &fovY);
  ZEQ_UnityCalibration(zeroFocal, 640, 480, &fovX, &fovY);
  ZEQ_UnityCalibration(nanCentre, 640, 480, &fovX, &fovY);
  ZEQ_UnityCalibration(good, 0.5f, 480, &fovX, &fovY);
  ZEQ_UnityCalibration(good, 640, NAN, &fovX, &fovY);
  ZEQ_UnityCalibration(good, 1e30f, 480, &fovX, &fovY);
  ZEQ_UnityCalibration(good, 640, 480, nullptr, &fovY);
  EXPECT_EQ(fovX, -9.f);
  EXPECT_EQ(fovY, -9.f);

  // Images.
  ZEQ_UnityFlipImage(nullptr, 10, 10, 0);
  ZEQ_UnityFlipImage(small.data, -1, 10, 0);
  state = 1;  // even a tracked status never draws into an invalid buffer
  ZEQ_UnityShowResults(nullptr, 10, 10, 30.f);
  ZEQ_UnityShowResults(small.data, 0, 10, 30.f);
  state = -1;

  // Camera: no device here; a file that does not exist; nothing open.
  int announced = 0;
  // The lambda captures nothing, so it reaches the local counter through a static pointer.
  static int* counter = nullptr;
  counter = &announced;
  ZEQ_UnityRegisterCallbacks(nullptr, [](uint64_t, uint64_t, unsigned char*, int32_t) { ++*counter; });
  // Device 99 fails to open with -1, but its rotate code 0 is still stored. A null or missing file
  // also gives -1 and stores its code, and update and close without a capture announce no frame.
  EXPECT_EQ(ZEQ_UnityCreateVideoCapture(99, 640, 480, 30, 0), -1);
  EXPECT_EQ(g_rotateCode, 0);
  EXPECT_EQ(ZEQ_UnityCreateVideoCaptureFromFile(nullptr, 1), -1);
  EXPECT_EQ(g_rotateCode, 1);
  EXPECT_EQ(ZEQ_UnityCreateVideoCaptureFromFile("/nonexistent-zeq-clip.avi", 2), -1);
  ZEQ_UnityUpdateVideoCapture();
  ZEQ_UnityCloseVideoCapture();
  EXPECT_EQ(announced, 0);
  ZEQ_UnityRegisterCallbacks(nullptr, nullptr);
  // The render callback exists without any registration and accepts event 1.
  EXPECT_NE(NativeRendererCallback(), nullptr);
  NativeRendererCallback()(1);
}

TEST_F(Bridge, EveryPixelLayoutGivesTheSameGreyAndPoints) {
  const cv::Mat rgba = faceFrame();
  cv::Mat expected;
  cv::cvtColor(rgba, expected, cv::COLOR_RGBA2GRAY);
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  // Two pushes make the reference: the first places the face, the second tracks from it.
  ASSERT_EQ(push(rgba), 1);
  ASSERT_EQ(push(rgba), 1);
  std::vector<float> reference(60);
  ASSERT_EQ(ZEQ_UnityGetPoints(reference.data()), 30);

  // Bytes per pixel of formats 0 to 5, in the same order as repack's table.
  const int bpp[] = {4, 4, 4, 3, 3, 1};
  for (int format = 0; format < 6; ++format) {
    for (int padding : {0, 13}) {
      for (bool bottomUp : {false, true}) {
        // Padding of 13 leaves 0xAB bytes between rows, and rows that are not whole pixels apart.
        const int rowBytes = rgba.cols * bpp[format] + padding;
        const std::vector<unsigned char> pixels = repack(rgba, format, rowBytes, bottomUp);
        const std::string label = "format " + std::to_string(format) + " padding " + std::to_string(padding) +
                                  (bottomUp ? " bottom-up" : " top-down");
        // The view describes the raw buffer to convertToGrey without going through the tracker.
        FrameView view;
        view.pixels = pixels.data();
        view.width = rgba.cols;
        view.height = rgba.rows;
        view.rowBytes = static_cast<std::size_t>(rowBytes);
        view.format = format;
        view.bottomUp = bottomUp;
        cv::Mat grey, scratch;
        convertToGrey(view, cv::Rect(0, 0, rgba.cols, rgba.rows), grey, scratch);
        EXPECT_EQ(cv::norm(grey, expected, cv::NORM_INF), 0.0) << label;
        // A region converts only its own pixels.
        cv::Mat part(rgba.rows, rgba.cols, CV_8UC1, cv::Scalar(7));
        const cv::Rect region(10, 20, 50, 40);
        convertToGrey(view, region, part, scratch);
        EXPECT_EQ(cv::norm(part(region), expected(region), cv::NORM_INF), 0.0) << label;
        EXPECT_EQ(part.at<unsigned char>(0, 0), 7) << label;

        // The same two frames from a fresh start give the same points.
        ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
        const int flags = bottomUp ? ZEQ_IMAGE_BOTTOM_UP : 0;
        EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(pixels.data(), rgba.cols, rgba.rows, rowBytes, format, flags), 1);
        EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(pixels.data(), rgba.cols, rgba.rows, rowBytes, format, flags), 1);
        std::vector<float> points(60);
        ASSERT_EQ(ZEQ_UnityGetPoints(points.data()), 30) << label;
        for (int i = 0; i < 60; ++i) EXPECT_NEAR(points[i], reference[i], 1e-3) << label << " value " << i;
      }
    }
  }
}

// The fixture face off-centre on a wider, textured canvas, so that a tracked
// face makes the bridge convert only part of the frame.
cv::Mat faceOnCanvas() {
  const cv::Mat face = faceFrame();
  // The canvas is 190 columns and 70 rows larger, with the face at (130, 40), so there is texture
  // on every side of it.
  cv::Mat canvas(face.rows + 70, face.cols + 190, CV_8UC4);
  cv::RNG rng(5);
  rng.fill(canvas, cv::RNG::UNIFORM, 60, 140);
  // fill randomises all four channels, so alpha is set back to opaque.
  canvas.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  face.copyTo(canvas(cv::Rect(130, 40, face.cols, face.rows)));
  return canvas;
}

// The upright picture as a camera stores it when it must be turned
// `quarterTurns` x 90 degrees clockwise and then mirrored to stand upright.
cv::Mat storedFor(const cv::Mat& upright, int quarterTurns, bool mirror) {
  cv::Mat unmirrored = upright.clone();
  if (mirror) cv::flip(unmirrored, unmirrored, 1);
  cv::Mat stored = unmirrored;
  // (4 - turns) % 4 clockwise quarter turns undo turns clockwise ones. With 1 turn, three are
  // applied; turning the result once more clockwise and mirroring gives the upright picture back.
  // The clone keeps rotate's source apart from its destination.
  for (int i = 0; i < (4 - quarterTurns) % 4; ++i) cv::rotate(stored.clone(), stored, cv::ROTATE_90_CLOCKWISE);
  return stored;
}

TEST_F(Bridge, TurnedAndMirroredFramesGiveTheUprightPicturesResults) {
  const cv::Mat upright = faceOnCanvas();
  cv::Mat expected;
  cv::cvtColor(upright, expected, cv::COLOR_RGBA2GRAY);
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  std::vector<std::vector<float>> reference;
  for (int frame = 0; frame < 3; ++frame) {
    // Three upright frames give the reference points for frames 0, 1 and 2.
    ASSERT_EQ(ZEQ_UnityTrackerUpdateImage(upright.data, upright.cols, upright.rows, upright.cols * 4, 0, 0), 1);
    reference.emplace_back(60);
    ASSERT_EQ(ZEQ_UnityGetPoints(reference.back().data()), 30);
  }
  // Later frames read only part of the picture: the turned frames below must
  // take that path too for the comparison to cover it.
  cv::Rect part;
  ASSERT_TRUE(tracker.frameRegion(upright.cols, upright.rows, part));
  // The tracked part covers less than three quarters of the picture.
  ASSERT_LT(4.0 * part.area(), 3.0 * upright.total());

  // The whole picture, the tracked part, a small inner box and the bottom-right corner, plus one
  // box reaching past the left and bottom edges, which must be clipped.
  const std::vector<cv::Rect> regions = {cv::Rect(0, 0, upright.cols, upright.rows), part, cv::Rect(10, 20, 50, 40),
                                         cv::Rect(upright.cols - 37, upright.rows - 23, 37, 23),
                                         cv::Rect(-5, upright.rows - 9, 30, 40)};
  for (int format : {ZEQ_FORMAT_RGBA32, ZEQ_FORMAT_BGR24}) {
    for (int turns = 0; turns < 4; ++turns) {
      for (bool mirror : {false, true}) {
        for (bool bottomUp : {false, true}) {
          const cv::Mat stored = storedFor(upright, turns, mirror);
          // Five padding bytes per row.
          const int rowBytes = stored.cols * (format == ZEQ_FORMAT_RGBA32 ? 4 : 3) + 5;
          const std::vector<unsigned char> pixels = repack(stored, format, rowBytes, bottomUp);
          // Quarter turns are given as multiples of ZEQ_IMAGE_ROTATE_90 in the flag bits.
          const int flags = (bottomUp ? ZEQ_IMAGE_BOTTOM_UP : 0) | turns * ZEQ_IMAGE_ROTATE_90 |
                            (mirror ? ZEQ_IMAGE_MIRROR : 0);
          const std::string label = "format " + std::to_string(format) + ", " + std::to_string(90 * turns) +
                                    " degrees" + (mirror ? ", mirrored" : "") + (bottomUp ? ", bottom-up" : "");
          FrameView view;
          view.pixels = pixels.data();
          view.width = stored.cols;
          view.height = stored.rows;
          view.rowBytes = static_cast<std::size_t>(rowBytes);
          view.format = format;
          // applyImageFlags records the orientation in the view, and uprightSize must give back
          // the upright picture's size for every turn.
          applyImageFlags(flags, view);
          ASSERT_EQ(uprightSize(view), upright.size()) << label;
          // Each region holds exactly the whole picture's grey values and
          // nothing outside it is written.
          for (const cv::Rect& region : regions) {
            cv::Mat grey(upright.size(), CV_8UC1, cv::Scalar(7)), scratch;
            convertToGrey(view, region, grey, scratch);
            // Only the part of a region inside the picture may be written, and everything else
            // must keep 7.
            const cv::Rect inside = region & cv::Rect(0, 0, upright.cols, upright.rows);
            cv::Mat outside = grey.clone();
            outside(inside).setTo(7);
            EXPECT_EQ(cv::norm(grey(inside), expected(inside), cv::NORM_INF), 0.0) << label << " " << region;
            EXPECT_EQ(cv::countNonZero(outside != 7), 0) << label << " " << region;
          }
          ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
          for (int frame = 0; frame < 3; ++frame) {
            ASSERT_EQ(ZEQ_UnityTrackerUpdateImage(pixels.data(), stored.cols, stored.rows, rowBytes, format, flags), 1)
                << label << " frame " << frame;
            std::vector<float> points(60);
            ASSERT_EQ(ZEQ_UnityGetPoints(points.data()), 30);
            // Exact equality: turned frames must give the same points as upright ones, not merely
            // close ones.
            EXPECT_EQ(points, reference[static_cast<std::size_t>(frame)]) << label << " frame " << frame;
          }
        }
      }
    }
  }
}

TEST_F(Bridge, BadLayoutsChangeNothing) {
  std::vector<unsigned char> pixels(64 * 48 * 4, 90);
  ZEQ_UnityTrackerEnable(true);
  // Before init, even a valid layout gives -41.
  EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(pixels.data(), 64, 48, 256, 0, 0), -41);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(push(faceFrame()), 1);
  struct Case {
    const unsigned char* pixels;
    int width, height, rowBytes, format, status;
  };
  const unsigned char* p = pixels.data();
  // Formats -1, 6 and 2^30 are unknown. Row bytes 255 < 64 x 4, 191 < 64 x 3 and 63 < 64 are too
  // short for their formats, and 0 and negative row bytes are refused too. Each case gives -56 and
  // mentions the pixel format in the last error.
  for (const Case& c : {Case{p, 64, 48, 256, -1, -56}, Case{p, 64, 48, 256, 6, -56}, Case{p, 64, 48, 255, 0, -56},
                        Case{p, 64, 48, 191, 3, -56}, Case{p, 64, 48, 63, 5, -56}, Case{p, 64, 48, 0, 0, -56},
                        Case{p, 64, 48, -256, 0, -56}, Case{p, 64, 48, 256, 1 << 30, -56}}) {
    EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(c.pixels, c.width, c.height, c.rowBytes, c.format, 0), c.status)
        << c.rowBytes << " " << c.format;
    EXPECT_EQ(state, 1);  // still tracking: nothing changed
    EXPECT_NE(lastError().find("pixel format"), std::string::npos);
  }
  // Null pixels and bad sizes keep their codes, -1 and -53, on this entry point too.
  EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(nullptr, 64, 48, 256, 0, 0), -1);
  EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(p, 0, 48, 256, 0, 0), -53);
  EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(p, 64, 20000, 256, 0, 0), -53);
  EXPECT_EQ(ZEQ_UnityTrackerUpdateImage(p, 64, 48, 64, 5, ZEQ_IMAGE_BOTTOM_UP | 1 << 4 | 1 << 30), 1);  // unknown flag bits ignored
}

TEST_F(Bridge, CorruptCascadesAreRefusedWithTheirReason) {
  const std::string good = cascadeText();
  ASSERT_FALSE(good.empty());
  zeq::FaceDetector detector;
  std::string reason;
  // The tracked model's cascade loads, and an LBP cascade is also checked when the file is
  // present.
  EXPECT_TRUE(loadCascade(good, detector, reason)) << reason;
  EXPECT_FALSE(detector.empty());
  std::vector<unsigned char> lbp = zeq::testing::readFileBytes("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml");
  if (!lbp.empty()) {
    zeq::FaceDetector lbpDetector;
    EXPECT_TRUE(loadCascade(std::string(lbp.begin(), lbp.end()), lbpDetector, reason)) << reason;
  }

  // OpenCV's older Haar format is rewritten in the current one: the same detections.
  const std::string oldPath = "/usr/share/opencv4/haarcascades/haarcascade_licence_plate_rus_16stages.xml";
  const std::vector<unsigned char> oldBytes = zeq::testing::readFileBytes(oldPath);
  if (!oldBytes.empty()) {
    const std::string oldText(oldBytes.begin(), oldBytes.end());
    zeq::FaceDetector converted;
    cv::CascadeClassifier opencv;
    // The same older-format file, loaded by OpenCV itself, is the reference.
    ASSERT_TRUE(loadCascade(oldText, converted, reason)) << reason;
    ASSERT_TRUE(opencv.load(oldPath));
    const cv::Mat picture = cv::imread(zeq::testing::sourceDir() + "/tests/data/einstein.jpg", cv::IMREAD_GRAYSCALE);
    std::vector<cv::Rect> ours, theirs;
    // A minimum of 0 neighbours compares raw detections without grouping, and sorting removes any
    // difference in order.
    converted.detect(picture, ours, 1.05, 0, cv::Size());
    opencv.detectMultiScale(picture, theirs, 1.05, 0, 0, cv::Size(), cv::Size());
    const auto byPlace = [](const cv::Rect& a, const cv::Rect& b) {
      return std::make_tuple(a.x, a.y, a.width, a.height) < std::make_tuple(b.x, b.y, b.width, b.height);
    };
    std::sort(ours.begin(), ours.end(), byPlace);
    std::sort(theirs.begin(), theirs.end(), byPlace);
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
    // Three edits to the older format: a wider rectangle, a leaf value swapped for a node tag, and
    // a negative window height.
    for (const auto& m : {std::pair<std::string, std::string>{"32 2 8 6 -1.", "32 2 80 6 -1."},
                          {"<left_val>-9.5547717809677124e-001", "<left_node>0"},
                          {"64 16</size>", "64 -16</size>"}}) {
      zeq::FaceDetector d;
      EXPECT_FALSE(loadCascade(replaceFirst(oldText, m.first, m.second), d, reason)) << m.second;
      EXPECT_NE(reason.find("Invalid face detector cascade"), std::string::npos) << reason;
    }
  }

  struct Mutation {
    std::string from, to;
  };
  // The first feature is "6 4 12 9 -1." / "6 7 12 3 3."; the first tree "0 -1 0 -3.15e-02".
  const std::vector<Mutation> mutations = {
      {"6 4 12 9 -1.", "6 4 -100000 9 -1."},     // the rectangle that crashed OpenCV
      {"6 4 12 9 -1.", "6 4 12 90000 -1."},      // past the window
      {"6 4 12 9 -1.", "6 4 12 9 nan"},          // weight
      {"6 4 12 9 -1.", "6 4 12 9 1e300"},        // weight not a float
      {"6 4 12 9 -1.</_>", "6 4 12 9 -1.</_><_>1 1 1 1 1.</_><_>1 1 1 1 1.</_>"},  // four rectangles
      {"0 -1 0 -3.1511999666690826e-02", "0 -1 99999 -3.1511999666690826e-02"},   // feature index
      {"0 -1 0 -3.1511999666690826e-02", "0 0 0 -3.1511999666690826e-02 0 -1 0 1"},  // node count vs leaves
      {"0 -1 0 -3.1511999666690826e-02", "0 -5 0 -3.1511999666690826e-02"},        // leaf index
      {"0 -1 0 -3.1511999666690826e-02", "0 -1 0 nan"},                            // threshold
      {"<stageThreshold>-5.0425500869750977e+00", "<stageThreshold>inf"},
      {"<width>24</width>", "<width>-24</width>"},
      {"<featureType>HAAR", "<featureType>HOG"},
      {"<maxCatCount>0<", "<maxCatCount>3<"},
      {"<stages>", "<stagez>"},
      {"<opencv_storage>", "<opencv_storage"},  // not parseable
      {"<?xml version=\"1.0\"?>", "<?xml version=  \xa0\"?>"},  // crashed OpenCV's parser
      {"<stageType>", "<stageType a=\"b\">"},
      {"<height>24</height>", "<height>24</heigth>"},
  };
  // Each edited cascade is refused with the common reason text and leaves the detector empty.
  for (const Mutation& m : mutations) {
    zeq::FaceDetector d;
    reason.clear();
    EXPECT_FALSE(loadCascade(replaceFirst(good, m.from, m.to), d, reason)) << m.to;
    EXPECT_NE(reason.find("Invalid face detector cascade"), std::string::npos) << m.to << ": " << reason;
    EXPECT_TRUE(d.empty()) << m.to;
  }
  // A tree whose child points back to itself would never end.
  std::string looping = replaceFirst(good, "0 -1 0 -3.1511999666690826e-02", "1 -1 0 0.5 1 -2 0 0.5");
  looping = replaceFirst(looping, "2.0875380039215088e+00 -2.2172100543975830e+00", "1 2 3");
  EXPECT_FALSE(loadCascade(looping, detector, reason));
  // The reason names the child index.
  EXPECT_NE(reason.find("child index"), std::string::npos) << reason;
}

TEST_F(Bridge, AFailedInitKeepsTheWorkingTrackerAndSaysWhy) {
  const std::string bad = replaceFirst(cascadeText(), "6 4 12 9 -1.", "6 4 -100000 9 -1.");
  const std::string badDir = zeq::testing::makeTempDir();
  // A model directory written with the last flag false, given the cascade with the negative
  // rectangle as face.xml.
  ASSERT_EQ(zeq::testing::writeSyntheticModelDir(badDir, {}, false), 0);
  zeq::testing::writeFileBytes(badDir + "/face.xml", std::vector<unsigned char>(bad.begin(), bad.end()));

  ZEQ_UnityTrackerEnable(true);
  // With nothing loaded before, the failure leaves the bridge uninitialised, and the last error
  // says why.
  EXPECT_EQ(ZEQ_UnityTrackerInit(badDir.c_str(), nullptr, nullptr), -2);
  EXPECT_FALSE(isTrackerInit);
  EXPECT_NE(lastError().find("a rectangle has a negative size"), std::string::npos) << lastError();

  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  // A successful init clears the last error.
  EXPECT_EQ(lastError(), "");
  ASSERT_EQ(push(faceFrame()), 1);
  std::vector<float> before(60), after(60);
  ASSERT_EQ(ZEQ_UnityGetPoints(before.data()), 30);

  struct Case {
    std::string dir;
    int result;
    std::string message;
  };
  // A missing directory, the bad cascade and a missing model each fail with their code, and the
  // message names the file or says the old tracker stays. State 1, tracking and the points are all
  // left as they were.
  for (const Case& c : {Case{"/no/such/dir", -2, "/no/such/dir/face.xml"}, Case{badDir, -2, "Invalid face detector"},
                        Case{dirs().noModel, -1, "stays in use"}}) {
    EXPECT_EQ(ZEQ_UnityTrackerInit(c.dir.c_str(), nullptr, nullptr), c.result) << c.dir;
    EXPECT_NE(lastError().find(c.message), std::string::npos) << lastError();
    EXPECT_EQ(state, 1);
    EXPECT_FALSE(tracker.searching());
    EXPECT_EQ(ZEQ_UnityGetPoints(after.data()), 30);
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(push(faceFrame()), 1);  // the working tracker goes on

  // The message is truncated to the caller's buffer and its full length returned.
  ZEQ_UnityTrackerInit(nullptr, nullptr, nullptr);
  const std::string full = lastError();
  // With 5 given for a 6-byte buffer, 4 characters and a terminator are written, byte 5 is
  // untouched, and the full length is returned. Size 0 also returns the full length.
  char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(ZEQ_UnityGetLastError(small, 5), static_cast<int>(full.size()));
  EXPECT_EQ(std::string(small), full.substr(0, 4));
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(ZEQ_UnityGetLastError(small, 0), static_cast<int>(full.size()));
}

TEST_F(Bridge, InitFromMemoryEqualsInitFromADirectory) {
  // The same files as the tracked directory, read into memory.
  const std::vector<unsigned char> model = zeq::testing::readFileBytes(dirs().tracked + "/zeqTracker.model");
  const std::string cascade = cascadeText();
  ASSERT_FALSE(model.empty());
  const int modelBytes = static_cast<int>(model.size()), cascadeBytes = static_cast<int>(cascade.size());
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInit(dirs().tracked.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_EQ(push(faceFrame()), 1);
  std::vector<float> fromDir(60), fromMemory(60);
  ASSERT_EQ(ZEQ_UnityGetPoints(fromDir.data()), 30);

  ZEQ_UnityTrackerRelease();
  ZEQ_UnityTrackerEnable(true);
  ASSERT_EQ(ZEQ_UnityTrackerInitFromMemory(model.data(), modelBytes, cascade.data(), cascadeBytes), 0);
  EXPECT_TRUE(isTrackerInit);
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_EQ(push(faceFrame()), 1);
  ASSERT_EQ(ZEQ_UnityGetPoints(fromMemory.data()), 30);
  // The same bytes give exactly the same points.
  EXPECT_EQ(fromMemory, fromDir);

  const std::string bad = replaceFirst(cascade, "<width>24</width>", "<width>0</width>");
  struct Case {
    const unsigned char* model;
    int modelBytes;
    const char* cascade;
    int cascadeBytes, result;
  };
  // Null or empty inputs and a negative length give -3, an invalid or half-length cascade -2, and
  // half a model -1. Each sets the last error and keeps the working tracker at state 1.
  for (const Case& c : {Case{nullptr, modelBytes, cascade.data(), cascadeBytes, -3},
                        Case{model.data(), 0, cascade.data(), cascadeBytes, -3},
                        Case{model.data(), modelBytes, nullptr, cascadeBytes, -3},
                        Case{model.data(), modelBytes, cascade.data(), -1, -3},
                        Case{model.data(), modelBytes, bad.data(), static_cast<int>(bad.size()), -2},
                        Case{model.data(), modelBytes, cascade.data(), cascadeBytes / 2, -2},  // cut short
                        Case{model.data(), modelBytes / 2, cascade.data(), cascadeBytes, -1}}) {
    EXPECT_EQ(ZEQ_UnityTrackerInitFromMemory(c.model, c.modelBytes, c.cascade, c.cascadeBytes), c.result);
    EXPECT_FALSE(lastError().empty());
    EXPECT_EQ(state, 1);  // nothing that worked was replaced
  }
}

}  // namespace

// A host that uses the shared library the way the Unity engine does: load it at
// run time by file name and bind every entry point by its plain name.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/ExportNames.h"
#include "support/SyntheticModel.h"
#include "support/TestSupport.h"

namespace {

using FrameCallback = void (*)(uint64_t, uint64_t, unsigned char*, int32_t);
using RenderEvent = void (*)(int);

// The host's own declarations of the exports.
struct Api {
  // Each pointer is filled by api() from the export with the matching plain name, so each
  // signature must match its export exactly: calling through a pointer of a different function
  // type is undefined behaviour.
  int (*TrackerInit)(const char*, const void*, const void*);
  int (*TrackerUpdate)(unsigned char*, int, int);
  void (*TrackerRelease)();
  void (*TrackerEnable)(bool);
  double (*WorkTime)(int);
  int (*GetTrackerPointNum)();
  float (*GetPitchRadians)();
  float (*GetYawRadians)();
  float (*GetRollRadians)();
  int (*GetPoints)(float*);
  int (*GetConfidence)(float*);
  bool (*GetSmoothing)();
  void (*SetSmoothing)(bool);
  void (*GetTranslation)(float*, float*, float*, float, float, float);
  void (*GetTranslationInImage)(float*, float*);
  float (*GetScaleInImage)();
  void (*GetScale3D)(float*, float*, float*);
  void (*Calibration)(float*, float, float, float*, float*);
  void (*GetTransform)(float*, float*, float*);
  void (*GetTransformEX)(float*, float*, float*, int*, int);
  void (*RegisterCallbacks)(void*, FrameCallback);
  RenderEvent (*NativeRendererCallback)();
  int (*CreateVideoCapture)(int, int, int, int, int);
  int (*CreateVideoCaptureFromFile)(const char*, int);
  void (*UpdateVideoCapture)();
  void (*CloseVideoCapture)();
  void (*ShowResults)(unsigned char*, int, int, float);
  void (*FlipImage)(unsigned char*, int, int, int);
  void* (*create)();
  void (*destroy)(void*);
  int (*TrackerInitFromMemory)(const unsigned char*, int, const char*, int);
  int (*TrackerUpdateImage)(const unsigned char*, int, int, int, int, int);
  int (*GetLastError)(char*, int);
  int (*PollVideoCapture)(int*);
  int (*GetExpressionCount)();
  int (*GetExpressionName)(int, char*, int);
  int (*GetExpressions)(float*, int);
  int (*CalibrateNeutral)();
  int (*GetEyes)(float*);
  int (*SetMaxFaces)(int);
  int (*GetFaceCount)();
  int (*GetFace)(int, void*, int);
  void (*SetFaceCamera)(const float*);
  int (*SetSearch)(int, int);
  int (*SetProfileCascade)(const char*, int);
};

// A function-local static, so the list is built from kExportNames once. The symbol test uses it
// twice: as the names that must resolve, and as the exact set nm must report.
const std::vector<std::string>& exportedNames() {
  static const std::vector<std::string> names(std::begin(zeq::testing::kExportNames),
                                              std::end(zeq::testing::kExportNames));
  return names;
}

// The build tree's library, or another build of it (the packaged one) named by ZEQ_PLUGIN_PATH.
const char* pluginFile() {
  // An unset or empty ZEQ_PLUGIN_PATH falls back to the build-tree file, so the same tests can run
  // against either build.
  const char* other = std::getenv("ZEQ_PLUGIN_PATH");
  return other && *other ? other : ZEQ_PLUGIN_FILE;
}

void* library() {
  // Opened once per process and shared by every test, so the library's state carries over between
  // tests unless SetUp resets it. RTLD_NOW resolves all undefined symbols at load, so a missing
  // dependency fails here rather than at a first call. RTLD_LOCAL keeps the library's symbols out
  // of the global namespace. A failed open caches null for good.
  static void* handle = dlopen(pluginFile(), RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// Resolves one name into a typed pointer and counts each failure, so api() can reject a partly
// bound table instead of handing out a null entry.
template <typename F>
void bind(F& fn, const char* name, int& missing) {
  fn = reinterpret_cast<F>(dlsym(library(), name));
  if (!fn) ++missing;
}

// Every export bound by name; null when the library or any symbol is missing.
const Api* api() {
  // Both statics are set up once: the lambda binds every export on the first call, and later calls
  // reuse the result. Most names carry the ZEQ_Unity prefix, but the renderer callback and the
  // create/destroy pair are bound by their own unprefixed names.
  static Api a;
  static const bool ok = [] {
    if (!library()) return false;
    int missing = 0;
    bind(a.TrackerInit, "ZEQ_UnityTrackerInit", missing);
    bind(a.TrackerUpdate, "ZEQ_UnityTrackerUpdate", missing);
    bind(a.TrackerRelease, "ZEQ_UnityTrackerRelease", missing);
    bind(a.TrackerEnable, "ZEQ_UnityTrackerEnable", missing);
    bind(a.WorkTime, "ZEQ_UnityWorkTime", missing);
    bind(a.GetTrackerPointNum, "ZEQ_UnityGetTrackerPointNum", missing);
    bind(a.GetPitchRadians, "ZEQ_UnityGetPitchRadians", missing);
    bind(a.GetYawRadians, "ZEQ_UnityGetYawRadians", missing);
    bind(a.GetRollRadians, "ZEQ_UnityGetRollRadians", missing);
    bind(a.GetPoints, "ZEQ_UnityGetPoints", missing);
    bind(a.GetConfidence, "ZEQ_UnityGetConfidence", missing);
    bind(a.GetSmoothing, "ZEQ_UnityGetSmoothing", missing);
    bind(a.SetSmoothing, "ZEQ_UnitySetSmoothing", missing);
    bind(a.GetTranslation, "ZEQ_UnityGetTranslation", missing);
    bind(a.GetTranslationInImage, "ZEQ_UnityGetTranslationInImage", missing);
    bind(a.GetScaleInImage, "ZEQ_UnityGetScaleInImage", missing);
    bind(a.GetScale3D, "ZEQ_UnityGetScale3D", missing);
    bind(a.Calibration, "ZEQ_UnityCalibration", missing);
    bind(a.GetTransform, "ZEQ_UnityGetTransform", missing);
    bind(a.GetTransformEX, "ZEQ_UnityGetTransformEX", missing);
    bind(a.RegisterCallbacks, "ZEQ_UnityRegisterCallbacks", missing);
    bind(a.NativeRendererCallback, "NativeRendererCallback", missing);
    bind(a.CreateVideoCapture, "ZEQ_UnityCreateVideoCapture", missing);
    bind(a.CreateVideoCaptureFromFile, "ZEQ_UnityCreateVideoCaptureFromFile", missing);
    bind(a.UpdateVideoCapture, "ZEQ_UnityUpdateVideoCapture", missing);
    bind(a.CloseVideoCapture, "ZEQ_UnityCloseVideoCapture", missing);
    bind(a.ShowResults, "ZEQ_UnityShowResults", missing);
    bind(a.FlipImage, "ZEQ_UnityFlipImage", missing);
    bind(a.create, "createzeqTracker", missing);
    bind(a.destroy, "destroyzeqTracker", missing);
    bind(a.TrackerInitFromMemory, "ZEQ_UnityTrackerInitFromMemory", missing);
    bind(a.TrackerUpdateImage, "ZEQ_UnityTrackerUpdateImage", missing);
    bind(a.GetLastError, "ZEQ_UnityGetLastError", missing);
    bind(a.PollVideoCapture, "ZEQ_UnityPollVideoCapture", missing);
    bind(a.GetExpressionCount, "ZEQ_UnityGetExpressionCount", missing);
    bind(a.GetExpressionName, "ZEQ_UnityGetExpressionName", missing);
    bind(a.GetExpressions, "ZEQ_UnityGetExpressions", missing);
    bind(a.CalibrateNeutral, "ZEQ_UnityCalibrateNeutral", missing);
    bind(a.GetEyes, "ZEQ_UnityGetEyes", missing);
    bind(a.SetMaxFaces, "ZEQ_UnitySetMaxFaces", missing);
    bind(a.GetFaceCount, "ZEQ_UnityGetFaceCount", missing);
    bind(a.GetFace, "ZEQ_UnityGetFace", missing);
    bind(a.SetFaceCamera, "ZEQ_UnitySetFaceCamera", missing);
    bind(a.SetSearch, "ZEQ_UnitySetSearch", missing);
    bind(a.SetProfileCascade, "ZEQ_UnitySetProfileCascade", missing);
    return missing == 0;
  }();
  // Returns the whole table only when all bindings succeeded. Otherwise it returns null, which
  // SetUp reports together with dlerror().
  return ok ? &a : nullptr;
}

// Everything the frame callback received.
struct Call {
  // The sizes as the library sent them, whether a pixel pointer came with them, and the last flag.
  // The tests expect a size announcement to arrive with null pixels and a frame to arrive with
  // pixels.
  uint64_t width, height;
  bool hasPixels;
  int32_t last;
  cv::Mat frame;  // copy of the RGBA pixels
};
// Shared by onFrame and the tests. SetUp and the tests clear it before each phase so that counts
// refer only to that phase.
std::vector<Call> g_calls;

// The Mat is built as height rows by width columns of 4 bytes and cloned, so the Call owns its
// pixels after the callback returns, whatever the library later does with its buffer.
void onFrame(uint64_t width, uint64_t height, unsigned char* rgba, int32_t last) {
  Call c{width, height, rgba != nullptr, last, cv::Mat()};
  if (rgba) c.frame = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, rgba).clone();
  g_calls.push_back(c);
}

// Each call writes a synthetic model into a fresh temp folder. The tests expect offset 1 to give
// tracked frames (status 1) and offset 0 to give status 0 on the same face. A failed write is only
// an EXPECT failure, so the folder is still returned and TrackerInit fails later.
std::string modelDir(float classifierOffset) {
  zeq::testing::SyntheticModelOptions options;
  options.classifierOffset = classifierOffset;
  const std::string dir = zeq::testing::makeTempDir();
  EXPECT_EQ(zeq::testing::writeSyntheticModelDir(dir, options, true), 0);
  return dir;
}

// The fixture portrait (its face is found by the detector) in the upper part of a
// 160 x 320 BGR picture.
cv::Mat facePicture() {
  // An empty Mat is returned when the file cannot be read, and callers assert on that. The border
  // adds 320 - rows rows of black below and 160 - cols columns on the right, so the portrait keeps
  // its place at the top left.
  cv::Mat bgr = cv::imread(zeq::testing::sourceDir() + "/tests/data/takeo.png");
  if (bgr.empty()) return bgr;
  cv::Mat padded;
  cv::copyMakeBorder(bgr, padded, 0, 320 - bgr.rows, 0, 160 - bgr.cols, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return padded;
}

// The tracker entry points take 4-channel RGBA, while imread gives 3-channel BGR.
cv::Mat toRgba(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return rgba;
}

// The frame size comes from the first frame, so every frame must be non-empty and of that size.
// The writer is released when it goes out of scope at return, which finishes the file before the
// path is used. An empty string signals that the writer could not open.
std::string writeClip(const std::string& name, const std::vector<cv::Mat>& frames) {
  const std::string path = zeq::testing::makeTempDir() + "/" + name;
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, frames.front().size(), true);
  if (!writer.isOpened()) return std::string();
  for (const cv::Mat& f : frames) writer.write(f);
  return path;
}

// Polls the capture (read on its own thread) until a frame arrives or it ends,
// as a game does once per frame; the deadline only guards against a hang.
int pollForFrame(const Api* a, int* status = nullptr) {
  // Returns the first non-zero poll result, or 0 once 20 seconds pass without one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int result = a->PollVideoCapture(status);
    if (result != 0 || std::chrono::steady_clock::now() > deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Host : public ::testing::Test {
 protected:
  // The library stays loaded between tests, so its tracker is released first to drop state from
  // the previous test. The callback is registered before g_calls is cleared, so each test body
  // starts from an empty record.
  void SetUp() override {
    a = api();
    ASSERT_NE(a, nullptr) << "cannot load " << pluginFile() << " or bind its exports: " << dlerror();
    a->TrackerRelease();
    a->RegisterCallbacks(nullptr, &onFrame);
    g_calls.clear();
  }
  // Unregistering the callback means nothing is delivered to onFrame once this test's expectations
  // are done.
  void TearDown() override {
    a->TrackerRelease();
    a->RegisterCallbacks(nullptr, nullptr);
  }
  const Api* a = nullptr;
};

// Three checks: every listed name resolves, internal names in both plain and C++-mangled spellings
// do not resolve, and nm's list of defined dynamic symbols equals the listed set, with nothing
// more and nothing less.
TEST(HostLibrary, ExportsExactlyTheHostInterface) {
  ASSERT_NE(library(), nullptr) << dlerror();
  for (const std::string& name : exportedNames()) EXPECT_NE(dlsym(library(), name.c_str()), nullptr) << name;
  // Internal entry points and the engine stay hidden, under any spelling.
  for (const char* hidden : {"UpdateTracker", "ZEQ_UnityLoad", "_Z13ZEQ_UnityLoadPc", "_ZN3zeq16reuse_last_frameE",
                             "_ZN3zeq7Tracker6updateEPKhii", "state", "tracker", "needs_reset"}) {
    EXPECT_EQ(dlsym(library(), hidden), nullptr) << hidden;
  }

  // nm -D --defined-only prints one symbol per line as address, type and name. The sscanf widths
  // stay one below each buffer size to leave room for the terminator, and lines with fewer than
  // three fields are skipped.
  FILE* pipe = popen((std::string("nm -D --defined-only '") + pluginFile() + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[256], type[16], name[768];
    if (std::sscanf(line, "%255s %15s %767s", address, type, name) == 3) defined.insert(name);
  }
  const int rc = pclose(pipe);
  // Skipped only when nothing was parsed and nm exited with an error. An empty list from a working
  // nm still reaches the comparison below and fails.
  if (defined.empty() && rc != 0) GTEST_SKIP() << "nm is not available to list the dynamic symbols";
  EXPECT_EQ(defined, std::set<std::string>(exportedNames().begin(), exportedNames().end()));
}

// The statuses traced in order: 2 before the tracker is enabled, -41 when enabled but not
// initialised, -3 for a null model folder, 0 for a good init, -50 for a blank frame, 1 for the
// face, and -53 for a zero height.
TEST_F(Host, TracksPushedFramesAndAnswersLikeThePlugin) {
  const cv::Mat face = facePicture();
  ASSERT_FALSE(face.empty()) << "tests/data/takeo.png is missing";
  cv::Mat frame = toRgba(face);
  cv::Mat blank(320, 160, CV_8UC4, cv::Scalar(80, 80, 80, 255));

  // With no capture open, nothing can be polled, so no callback arrives.
  a->UpdateVideoCapture();  // no capture yet: nothing happens, nothing is called
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 2);
  a->TrackerEnable(true);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), -41);
  EXPECT_EQ(a->TrackerInit(nullptr, nullptr, nullptr), -3);
  ASSERT_EQ(a->TrackerInit(modelDir(1.f).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(a->TrackerUpdate(blank.data, blank.cols, blank.rows), -50);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 1);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, 0), -53);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 1);

  EXPECT_EQ(a->GetTrackerPointNum(), 30);
  // Points come as 30 x,y pairs, so 60 floats. The -1 fill makes any slot left unwritten fail the
  // range checks below.
  std::vector<float> points(60, -1.f), confidence(30, -1.f);
  EXPECT_EQ(a->GetPoints(points.data()), 30);
  EXPECT_EQ(a->GetConfidence(confidence.data()), 30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_GE(points[2 * i], 0.f);
    EXPECT_LT(points[2 * i], frame.cols);
    EXPECT_GE(points[2 * i + 1], 0.f);
    EXPECT_LT(points[2 * i + 1], frame.rows);
    EXPECT_EQ(confidence[i], 1.f);
  }
  EXPECT_TRUE(std::isfinite(a->GetPitchRadians()));
  EXPECT_TRUE(std::isfinite(a->GetYawRadians()));
  EXPECT_TRUE(std::isfinite(a->GetRollRadians()));
  EXPECT_GT(a->GetScaleInImage(), 0.f);
  float ix = -1, iy = -1;
  a->GetTranslationInImage(&ix, &iy);
  EXPECT_GT(ix, 0.f);
  EXPECT_GT(iy, 0.f);
  float x = NAN, y = NAN, z = NAN;
  // The same focal length and centre as the camera matrix below: 1000, with the centre of the 160
  // x 320 frame at (80, 160).
  a->GetTranslation(&x, &y, &z, 1000.f, 80.f, 160.f);
  EXPECT_TRUE(std::isfinite(x) && std::isfinite(y));
  EXPECT_GT(z, 0.f);  // in front of the camera
  float sx = NAN, sy = NAN, sz = NAN;
  a->GetScale3D(&sx, &sy, &sz);
  EXPECT_GT(sx, 0.f);
  EXPECT_GT(sy, 0.f);
  EXPECT_EQ(sz, 1.f);

  // A row-major 3 x 3 camera matrix. The checks on the result expect a column-major 4 x 4: zeros
  // in 3, 7 and 11, 1 in 15, and the depth in 14, within 5 percent of the z from GetTranslation.
  float camera[9] = {1000, 0, 80, 0, 1000, 160, 0, 0, 1};
  float m[16], mex[16];
  for (float& v : m) v = NAN;
  a->GetTransform(m, camera, nullptr);
  EXPECT_EQ(m[3], 0.f);
  EXPECT_EQ(m[7], 0.f);
  EXPECT_EQ(m[11], 0.f);
  EXPECT_EQ(m[15], 1.f);
  EXPECT_NEAR(m[14], z, 0.05f * std::fabs(z));
  // Six landmark indices passed with their count, so GetTransformEX works from a subset of the
  // points.
  int eyesAndNose[6] = {36, 39, 42, 45, 30, 33};
  for (float& v : mex) v = NAN;
  a->GetTransformEX(mex, camera, nullptr, eyesAndNose, 6);
  EXPECT_EQ(mex[15], 1.f);
  float fovX = 0, fovY = 0;
  // The expected field of view is 2 * atan(half size / focal) in degrees. For example, 2 * atan(80
  // / 1000) is about 0.1597 rad, or 9.15 degrees across, and 2 * atan(160 / 1000) is about 18.18
  // degrees down.
  a->Calibration(camera, 160, 320, &fovX, &fovY);
  EXPECT_NEAR(fovX, 2 * std::atan(80.0 / 1000.0) * 180 / M_PI, 1e-3);
  EXPECT_NEAR(fovY, 2 * std::atan(160.0 / 1000.0) * 180 / M_PI, 1e-3);

  // Overlay into a bottom-up copy, then flip it back for inspection.
  cv::Mat shown = frame.clone();
  // The overlay is drawn while the copy is flipped. Flipping with the same mode again restores the
  // orientation, so the result can be compared with the upright frame.
  a->FlipImage(shown.data, shown.cols, shown.rows, 0);
  a->ShowResults(shown.data, shown.cols, shown.rows, 30.f);
  a->FlipImage(shown.data, shown.cols, shown.rows, 0);
  // The overlay must change the image. Point pixels are exactly RGBA (200,0,0) and text pixels
  // exactly (0,0,200); the thresholds need more than 30 and more than 100 of them.
  EXPECT_NE(cv::norm(shown, frame, cv::NORM_INF), 0.0);
  cv::Mat pointPixels, textPixels;
  cv::inRange(shown, cv::Scalar(200, 0, 0, 0), cv::Scalar(200, 0, 0, 0), pointPixels);
  cv::inRange(shown, cv::Scalar(0, 0, 200, 0), cv::Scalar(0, 0, 200, 0), textPixels);
  EXPECT_GT(cv::countNonZero(pointPixels), 30);
  EXPECT_GT(cv::countNonZero(textPixels), 100);
  // Indices 0 and 1 give timings of at least zero, and an index out of range gives -1.
  EXPECT_GE(a->WorkTime(0), 0.0);
  EXPECT_GE(a->WorkTime(1), 0.0);
  EXPECT_EQ(a->WorkTime(10), -1.0);

  // Disabling returns status 2 but keeps the last result: the point count is still 30 afterwards.
  a->SetSmoothing(false);
  EXPECT_FALSE(a->GetSmoothing());
  a->TrackerEnable(false);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 2);
  EXPECT_EQ(a->GetTrackerPointNum(), 30);

  // A lost face sends the plug-in back to searching.
  a->TrackerEnable(true);
  // Re-initialising with a model whose offset is 0 replaces the first one, and the same face now
  // yields status 0.
  ASSERT_EQ(a->TrackerInit(modelDir(0.f).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 0);
  EXPECT_EQ(a->TrackerUpdate(blank.data, blank.cols, blank.rows), -50);

  // A second release must be harmless. After release the tracker reports 2 again, has no points,
  // and its 3-D scale is back to 1, 1, 1.
  a->TrackerRelease();
  a->TrackerRelease();
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 2);
  EXPECT_EQ(a->GetPoints(points.data()), 0);
  a->GetScale3D(&sx, &sy, &sz);
  EXPECT_EQ(cv::Vec3f(sx, sy, sz), cv::Vec3f(1, 1, 1));

  // Instances from create are handed back to destroy, and destroy must accept null.
  void* other = a->create();
  ASSERT_NE(other, nullptr);
  a->destroy(other);
  a->destroy(nullptr);
  // The render event has no capture to serve, and frames pushed through TrackerUpdate are not
  // echoed back, so g_calls stays empty.
  RenderEvent render = a->NativeRendererCallback();
  ASSERT_NE(render, nullptr);
  render(0);
  EXPECT_TRUE(g_calls.empty());  // pushed frames are never handed back
}

TEST_F(Host, ReplaysAClipWithEachRotation) {
  // 96 x 64 frames whose top-left quadrant is red.
  cv::Mat pattern(64, 96, CV_8UC3, cv::Scalar(40, 40, 40));
  // In BGR (0,0,255) is red. The red rectangle covers columns 0..47 and rows 0..31 of the 96 x 64
  // frame.
  pattern(cv::Rect(0, 0, 48, 32)).setTo(cv::Scalar(0, 0, 255));
  // Three identical frames, so three polls return frames before the end.
  const std::string clip = writeClip("pattern.avi", std::vector<cv::Mat>(3, pattern));
  ASSERT_FALSE(clip.empty()) << "OpenCV cannot write an MJPG .avi here";

  // One rotation code with the size and red corner the test expects. Code 0 turns the 96 x 64
  // frame a quarter clockwise into 64 x 96, with red at the top right. Code 1 is a half turn, with
  // red at the bottom right. Code 2 is a quarter anticlockwise, with red at the bottom left. -1
  // and the out-of-range 7 leave the frame unrotated.
  struct Case {
    int rotation;
    uint64_t width, height;
    int cornerX, cornerY;  // where the red corner must arrive (0 = near, 1 = far)
  };
  for (const Case& c : {Case{0, 64, 96, 1, 0}, Case{1, 96, 64, 1, 1}, Case{2, 64, 96, 0, 1}, Case{-1, 96, 64, 0, 0},
                        Case{7, 96, 64, 0, 0}}) {
    g_calls.clear();
    // Creation announces the rotated size at once, before this call returns: exactly one call with
    // null pixels and last 0.
    ASSERT_EQ(a->CreateVideoCaptureFromFile(clip.c_str(), c.rotation), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_FALSE(g_calls[0].hasPixels);
    EXPECT_EQ(g_calls[0].width, c.width) << c.rotation;
    EXPECT_EQ(g_calls[0].height, c.height) << c.rotation;
    EXPECT_EQ(g_calls[0].last, 0);

    // One frame per poll, then -1 at the end, and polls keep returning -1 after that. That gives
    // four calls: the announcement plus three frames.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pollForFrame(a), 1) << c.rotation << " frame " << i;
    EXPECT_EQ(pollForFrame(a), -1) << "the end of the clip";
    EXPECT_EQ(a->PollVideoCapture(nullptr), -1);
    ASSERT_EQ(g_calls.size(), 4u) << c.rotation;
    const Call& f = g_calls[1];
    EXPECT_TRUE(f.hasPixels);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.last, 0);
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    // Samples sit 4 pixels in from the expected corner and from the opposite one. The loose
    // thresholds allow for MJPG's lossy coding; channel 0 is red in RGBA, and alpha must be
    // exactly 255.
    const cv::Vec4b red = f.frame.at<cv::Vec4b>(c.cornerY ? h - 5 : 4, c.cornerX ? w - 5 : 4);
    const cv::Vec4b other = f.frame.at<cv::Vec4b>(c.cornerY ? 4 : h - 5, c.cornerX ? 4 : w - 5);
    EXPECT_GT(red[0], 180) << c.rotation;
    EXPECT_LT(red[1], 80) << c.rotation;
    EXPECT_LT(red[2], 80) << c.rotation;
    EXPECT_EQ(red[3], 255);
    EXPECT_LT(other[0], 80) << c.rotation;
  }

  // Closing stops the polls; creating again resumes.
  a->CloseVideoCapture();
  g_calls.clear();
  a->UpdateVideoCapture();
  EXPECT_EQ(a->PollVideoCapture(nullptr), -1);
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(a->CreateVideoCaptureFromFile(clip.c_str(), -1), 0);
  EXPECT_EQ(pollForFrame(a), 1);
  EXPECT_EQ(g_calls.size(), 2u);

  // No camera device: -1 and no announcement.
  g_calls.clear();
  // Device 99 is assumed absent. Failing must return -1 before any size is announced.
  EXPECT_EQ(a->CreateVideoCapture(99, 640, 480, 30, 0), -1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Host, TracksTheFramesOfAClip) {
  const cv::Mat face = facePicture();
  ASSERT_FALSE(face.empty());
  // Recorded upside down; rotation code 1 turns it upright before tracking.
  cv::Mat upsideDown;
  // A flip with code -1 mirrors both axes, which is a half turn, so rotation code 1 undoes it.
  cv::flip(face, upsideDown, -1);
  const std::string clip = writeClip("face.avi", std::vector<cv::Mat>(2, upsideDown));
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(a->TrackerInit(modelDir(1.f).c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(a->CreateVideoCaptureFromFile(clip.c_str(), 1), 0);
  // Starts at 7 so the test can tell that the poll wrote the status.
  int status = 7;
  // The poll tracks the frame as well as delivering it, so the tracker's result can be read right
  // after.
  ASSERT_EQ(pollForFrame(a, &status), 1);
  EXPECT_EQ(status, 1);  // the poll's own tracking status
  ASSERT_EQ(g_calls.size(), 2u);
  // Found and tracked, so the tracker saw the upright frame, whose face is in the upper part.
  EXPECT_EQ(a->GetTrackerPointNum(), 30);
  std::vector<float> points(60);
  ASSERT_EQ(a->GetPoints(points.data()), 30);
  // The frame is 320 tall, so a y below 160 lies in the upper half. That is only true if the frame
  // was turned upright before tracking.
  EXPECT_LT(points[2 * 12 + 1], 160.f);  // slot 12 is the nose tip

  a->TrackerRelease();  // also closes the capture
  g_calls.clear();
  // The capture was closed by the release, so updating delivers nothing.
  a->UpdateVideoCapture();
  EXPECT_TRUE(g_calls.empty());
}

// A user's folder may be named in any script: the model folder and a clip in it
// are opened by their UTF-8 names.
TEST_F(Host, OpensModelsAndClipsInFoldersNamedInAnyScript) {
  const cv::Mat face = facePicture();
  ASSERT_FALSE(face.empty());
  cv::Mat frame = toRgba(face);
  zeq::testing::SyntheticModelOptions options;
  options.classifierOffset = 1.f;
  // Each name is used both for a folder and for a clip file inside it.
  for (const char* name : {u8"mod\u00e8le \u00e9 \u00fc \u65e5\u672c", u8"Jos\u00e9", u8"\u65e5\u672c\u8a9e"}) {
    SCOPED_TRACE(name);
    const std::string dir = zeq::testing::makeTempDir() + "/" + name;
    // create_directory returns false when the folder already exists, so each name gets a fresh
    // folder.
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(zeq::testing::writeSyntheticModelDir(dir, options, true), 0);
    a->TrackerEnable(true);
    ASSERT_EQ(a->TrackerInit(dir.c_str(), nullptr, nullptr), 0);
    // Tracking must work after loading from the non-ASCII path.
    EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 1);

    const std::string clip = dir + "/" + name + ".avi";
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, face.size(), true);
    ASSERT_TRUE(writer.isOpened());
    writer.write(face);
    writer.release();
    // Rotation -1 leaves the frame as written.
    ASSERT_EQ(a->CreateVideoCaptureFromFile(clip.c_str(), -1), 0);
    // The clip is read on the capture's own thread: poll until its frame is in.
    for (int tries = 0; tries < 400 && g_calls.size() < 2; ++tries) {
      // At most 400 tries of 5 ms each, so about 2 seconds, before the count check below fails.
      a->UpdateVideoCapture();
      if (g_calls.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_calls.size(), 2u);  // the size announcement and the frame
    // Releasing also closes the capture, so the next name starts with no capture open and an empty
    // record.
    a->TrackerRelease();
    g_calls.clear();
  }
}

// A host that calls everything in random order with hostile arguments: null
// pointers, zero, negative, huge and non-finite values, mismatched sizes (never
// a buffer smaller than the sizes it is given), corrupt model and cascade bytes.
// Nothing may crash, every status must be a documented one, no output may
// become non-finite, and a clean initialisation must track again afterwards.
class RandomHost {
 public:
  // The model and cascade bytes are read from the folder that modelDir wrote. They are kept as
  // sources for the in-memory init and for corrupted copies. The noise image is 320 x 240 RGBA.
  RandomHost(const Api* api, const std::string& dir, const std::string& clip)
      : a_(api), dir_(dir), clip_(clip), face_(toRgba(facePicture())) {
    model_ = zeq::testing::readFileBytes(dir + "/zeqTracker.model");
    const std::vector<unsigned char> cascade = zeq::testing::readFileBytes(dir + "/face.xml");
    cascade_.assign(cascade.begin(), cascade.end());
    noise_ = cv::Mat(240, 320, CV_8UC4);
    cv::randu(noise_, 0, 255);
  }

  // Each step draws one of 23 actions. Several actions share a case, so init (2 of 23), frame
  // pushes (4 of 23) and transforms (2 of 23) are weighted up, and action 19 falls to the default.
  void run(int calls) {
    for (int i = 0; i < calls; ++i) step(pick(23));
  }

  // Counted across the whole run; the test expects both to end at zero.
  int badStatuses = 0, nonFinite = 0;

 private:
  // Uniform over 0..n-1 from an engine with a fixed seed, so every run makes the same sequence of
  // calls and a failure can be reproduced.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  // Half the time one of 17 edge values, including the int limits, and otherwise a uniform value
  // in -50..349.
  int anyInt() {
    static const int values[] = {0, 1, -1, 2, 3, 4, 29, 30, 66, 99, 160, 320, 16384, 16385, -320,
                                 std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    return coin() ? values[pick(17)] : pick(400) - 50;
  }
  // Half the time one of 14 edge values (signed zeros, NaN, infinities, extreme magnitudes, a
  // denormal), and otherwise uniform in -2000..2000.
  float anyFloat() {
    static const float values[] = {0.f, -0.f, 1.f, -1.f, 1000.f, 80.f, 160.f, 1e-30f, 3e38f, -3e38f,
                                   NAN, INFINITY, -INFINITY, 1e-45f};
    return coin() ? values[pick(14)] : std::uniform_real_distribution<float>(-2000.f, 2000.f)(rng_);
  }
  // One time in six the output pointer is null.
  float* anyOutput(std::vector<float>& buffer) { return pick(6) == 0 ? nullptr : buffer.data(); }

  void checkStatus(int status) {
    // Any status outside this set counts as bad.
    static const std::set<int> documented = {2, 1, 0, -1, -41, -50, -51, -52, -53, -54, -55, -56};
    if (!documented.count(status)) ++badStatuses;
  }
  // Counts every non-finite value in the whole buffer. Slots the library leaves alone keep their
  // finite fill and pass.
  void checkFinite(const std::vector<float>& values) {
    for (float v : values)
      if (!std::isfinite(v)) ++nonFinite;
  }

  // A frame whose buffer always holds at least what its sizes claim.
  void pushFrame() {
    // The source is noise one time in three and the face otherwise.
    const cv::Mat& src = pick(3) == 0 ? noise_ : face_;
    switch (pick(4)) {
      case 0:
        checkStatus(a_->TrackerUpdate(src.data, src.cols, src.rows));
        break;
      case 1:
        // Each size is capped by min at the source's size, so it never claims more than the buffer
        // holds, though it can be zero or negative.
        checkStatus(a_->TrackerUpdate(pick(4) == 0 ? nullptr : src.data, std::min(anyInt(), src.cols),
                                      std::min(anyInt(), src.rows)));
        break;
      default: {
        // format runs from -1 to 6. Formats 0..2 take 4 bytes per pixel; -1, 3 and 4 take 3; 5 and
        // 6 take 1.
        const int format = pick(8) - 1;
        const int bpp = format >= 0 && format <= 2 ? 4 : format <= 4 ? 3 : 1;
        // The row stride adds 0..8 bytes of padding half the time, and one time in eight takes one
        // byte away. For example, face 160 wide, format 1, padding 3: 160 * 4 + 3 = 643 bytes per
        // row, in a buffer of (643 + 8) * 320 bytes.
        const int rowBytes = src.cols * bpp + (coin() ? 0 : pick(9)) - (pick(8) == 0 ? 1 : 0);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max(rowBytes, 0) + 8) * src.rows, 77);
        checkStatus(a_->TrackerUpdateImage(pick(10) == 0 ? nullptr : bytes.data(), src.cols, src.rows, rowBytes,
                                           format, pick(16)));
        break;
      }
    }
  }

  void initSomehow() {
    // Outcomes 0 and 2 are good inits from the folder and from memory. Outcome 1 is a null or
    // missing folder. Outcomes 3..5 are corrupted memory. Init results are not checked; only later
    // behaviour is.
    switch (pick(6)) {
      case 0:
        a_->TrackerInit(dir_.c_str(), nullptr, nullptr);
        break;
      case 1:
        a_->TrackerInit(coin() ? nullptr : "/no/such/zeq/dir", nullptr, nullptr);
        break;
      case 2:
        a_->TrackerInitFromMemory(model_.data(), static_cast<int>(model_.size()), cascade_.data(),
                                  static_cast<int>(cascade_.size()));
        break;
      default: {
        // Corrupt copies: flipped bytes, cut lengths, null pointers.
        std::vector<unsigned char> model = model_;
        std::string cascade = cascade_;
        // One to twenty rounds. Each round flips one model bit half the time and always replaces
        // one cascade character with one of the listed characters.
        for (int k = 0; k < 1 + pick(20); ++k) {
          if (coin()) model[static_cast<std::size_t>(pick(static_cast<int>(model.size())))] ^= 1u << pick(8);
          cascade[static_cast<std::size_t>(pick(static_cast<int>(cascade.size())))] = "0123456789-.e n<>/"[pick(18)];
        }
        // The remainder takes the sign of the dividend, so a cut length is shorter than the copy
        // in size but can be zero or negative. For example, -50 % 1000 gives -50.
        const int modelBytes = coin() ? static_cast<int>(model.size()) : anyInt() % static_cast<int>(model.size());
        const int cascadeBytes =
            coin() ? static_cast<int>(cascade.size()) : anyInt() % static_cast<int>(cascade.size());
        a_->TrackerInitFromMemory(pick(8) == 0 ? nullptr : model.data(), modelBytes,
                                  pick(8) == 0 ? nullptr : cascade.data(), cascadeBytes);
        break;
      }
    }
  }

  void step(int what) {
    // 128 floats filled with -5, enough for the 60 point floats or a 4 x 4 matrix. The filled
    // values are finite, so only values the library writes can fail the finite check.
    std::vector<float> out(128, -5.f);
    switch (what) {
      case 0:
      case 1:
        initSomehow();
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        pushFrame();
        break;
      case 6:
        a_->TrackerEnable(pick(5) != 0);
        break;
      case 7:
        if (pick(4) == 0) a_->TrackerRelease();
        break;
      case 8: {
        const int n = a_->GetPoints(anyOutput(out));
        // A point count must be 0 or the full 30.
        if (n != 0 && n != 30) ++badStatuses;
        a_->GetConfidence(anyOutput(out));
        a_->GetTrackerPointNum();
        out.push_back(a_->GetPitchRadians());
        out.push_back(a_->GetYawRadians());
        out.push_back(a_->GetRollRadians());
        out.push_back(a_->GetScaleInImage());
        // WorkTime gets any index. Its -1 for an index out of range is finite and passes.
        out.push_back(static_cast<float>(a_->WorkTime(anyInt())));
        checkFinite(out);
        break;
      }
      case 9: {
        float* o = anyOutput(out);
        // Either three consecutive slots or all three pointers null.
        a_->GetTranslation(o, o ? o + 1 : nullptr, o ? o + 2 : nullptr, anyFloat(), anyFloat(), anyFloat());
        // Each call mixes a pointer that may be null with a fixed valid slot, so outputs are null
        // one at a time.
        a_->GetTranslationInImage(anyOutput(out), out.data() + 3);
        a_->GetScale3D(out.data() + 4, anyOutput(out), out.data() + 5);
        checkFinite(out);
        break;
      }
      case 10:
      case 11: {
        std::vector<float> camera(9), distortion(5);
        // Each entry is random half the time and zero otherwise. Half the time the whole matrix is
        // replaced by the valid one used above.
        for (float& v : camera) v = coin() ? anyFloat() : 0.f;
        if (coin()) camera = {1000, 0, 80, 0, 1000, 160, 0, 0, 1};
        for (float& v : distortion) v = pick(3) == 0 ? anyFloat() : 0.f;
        std::vector<int> indices(100);
        // Two thirds of the indices fall in 0..65, and the rest are any int. The count passed is
        // at most 100, the array's length, but may be negative.
        for (int& k : indices) k = pick(3) == 0 ? anyInt() : pick(66);
        float* dist = coin() ? distortion.data() : nullptr;
        if (what == 10) {
          a_->GetTransform(anyOutput(out), pick(6) == 0 ? nullptr : camera.data(), dist);
        } else {
          a_->GetTransformEX(anyOutput(out), camera.data(), dist, pick(6) == 0 ? nullptr : indices.data(),
                             std::min(anyInt(), 100));
        }
        checkFinite(out);
        break;
      }
      case 12: {
        std::vector<float> camera(9);
        for (float& v : camera) v = anyFloat();
        a_->Calibration(pick(5) == 0 ? nullptr : camera.data(), anyFloat(), anyFloat(), anyOutput(out),
                        out.data() + 1);
        checkFinite(out);
        break;
      }
      case 13:
        a_->SetSmoothing(coin());
        a_->GetSmoothing();
        break;
      case 21: {
        // Several faces: any count, any index, any struct size; never a byte
        // past the size given, and a face's id is positive.
        const int n = anyInt();
        // One time in three any int, otherwise 1..3. Only 0 or -1 is an allowed answer.
        const int set = a_->SetMaxFaces(pick(3) == 0 ? n : 1 + pick(3));
        if (set != 0 && set != -1) ++badStatuses;
        const int count = a_->GetFaceCount();
        if (count < 0 || count > 8) ++badStatuses;
        std::vector<unsigned char> face(700, 0xAB);
        // The struct size is 656 half the time, otherwise anything under the 700-byte buffer.
        const int size = coin() ? 656 : pick(700);
        const int wrote = a_->GetFace(coin() ? pick(4) : anyInt(), pick(6) == 0 ? nullptr : face.data(), size);
        // A successful write must be at least 8 bytes and no larger than the size given or 656.
        if (wrote != -1 && (wrote > size || wrote > 656 || wrote < 8)) ++badStatuses;
        // Every byte past what was written must keep its 0xAB fill. When the call returns -1,
        // max(wrote, 0) is 0, so all 700 bytes must be untouched.
        for (std::size_t k = static_cast<std::size_t>(std::max(wrote, 0)); k < face.size(); ++k)
          if (face[k] != 0xAB) {
            ++badStatuses;
            break;
          }
        if (wrote >= 8) {
          int id = 0;
          // The first four bytes of a written face are read as its id.
          std::memcpy(&id, face.data(), sizeof id);
          if (id <= 0) ++badStatuses;
        }
        std::vector<float> camera(9);
        for (float& v : camera) v = anyFloat();
        a_->SetFaceCamera(pick(3) == 0 ? nullptr : camera.data());
        break;
      }
      case 22: {
        // Search settings: in range they are taken, out of range refused;
        // the face cascade stands in for a profile cascade, cut or whole.
        const int side = coin() ? 20 + pick(1005) : anyInt();
        const int options = coin() ? pick(4) : anyInt();
        const bool valid = side >= 20 && side <= 1024 && options >= 0 && options <= 3;
        if (a_->SetSearch(side, options) != (valid ? 0 : -1)) ++badStatuses;
        if (pick(4) == 0) {
          const int bytes = coin() ? static_cast<int>(cascade_.size()) : anyInt();
          // The length is capped at the cascade's size but may be zero or negative.
          const int set = a_->SetProfileCascade(pick(5) == 0 ? nullptr : cascade_.data(),
                                                std::min(bytes, static_cast<int>(cascade_.size())));
          if (set != 0 && set != -1) ++badStatuses;
        }
        break;
      }
      case 20: {
        // Expressions and eyes: bad indices, null and short buffers. Values
        // must stay in 0..1; a buffer is never written past its capacity.
        const int count = a_->GetExpressionCount();
        // The count must always be 37.
        if (count != 37) ++badStatuses;
        char name[8];
        std::fill(std::begin(name), std::end(name), '~');
        // The capacity passed is 0..7, so byte 7 is never offered and must keep its '~'. Indices
        // run from -1..29 or are any int.
        const int length = a_->GetExpressionName(coin() ? pick(31) - 1 : anyInt(), pick(4) == 0 ? nullptr : name, pick(8));
        if (length < -1 || name[7] != '~') ++badStatuses;
        // The capacity runs from -5 to 34. The buffer has one extra slot past it as a sentinel
        // that must stay -7.
        const int capacity = pick(40) - 5;
        std::vector<float> values(static_cast<std::size_t>(std::max(capacity, 0)) + 1, -7.f);
        const int got = a_->GetExpressions(pick(6) == 0 ? nullptr : values.data(), capacity);
        if (got != 0 && got != count) ++badStatuses;
        if (values.back() != -7.f) ++badStatuses;
        for (std::size_t k = 0; k + 1 < values.size(); ++k)
          if (values[k] != -7.f && !(values[k] >= 0.f && values[k] <= 1.f)) ++nonFinite;
        if (coin()) a_->CalibrateNeutral();
        // Ten floats may be written. The eleventh is a sentinel that must stay -7.
        std::vector<float> eyes(11, -7.f);
        const int e = a_->GetEyes(pick(6) == 0 ? nullptr : eyes.data());
        if ((e != 0 && e != 10) || eyes.back() != -7.f) ++badStatuses;
        if (e == 10) checkFinite(std::vector<float>(eyes.begin(), eyes.end() - 1));
        break;
      }
      case 14: {
        cv::Mat canvas = face_.clone();
        // Sizes are capped at the canvas's size and may be zero or negative. FlipImage also gets
        // any mode.
        const int w = std::min(anyInt(), canvas.cols), h = std::min(anyInt(), canvas.rows);
        if (coin()) {
          a_->ShowResults(pick(5) == 0 ? nullptr : canvas.data, w, h, anyFloat());
        } else {
          a_->FlipImage(pick(5) == 0 ? nullptr : canvas.data, w, h, anyInt());
        }
        break;
      }
      case 15:
        // A real clip with any rotation, a null or missing path, device 99 with any settings, or
        // close, which is drawn two times in five.
        switch (pick(5)) {
          case 0:
            a_->CreateVideoCaptureFromFile(clip_.c_str(), anyInt());
            break;
          case 1:
            a_->CreateVideoCaptureFromFile(coin() ? nullptr : "/no/such/clip.avi", anyInt());
            break;
          case 2:
            a_->CreateVideoCapture(99, anyInt(), anyInt(), anyInt(), anyInt());
            break;
          default:
            a_->CloseVideoCapture();
            break;
        }
        break;
      case 16:
        a_->UpdateVideoCapture();
        break;
      case 17: {
        int status = 1000;
        // Any poll must answer -1, 0 or 1.
        const int polled = a_->PollVideoCapture(coin() ? nullptr : &status);
        EXPECT_TRUE(polled >= -1 && polled <= 1) << polled;
        // The status is checked only when the poll delivered a frame and wrote the status.
        if (polled == 1 && status != 1000) checkStatus(status);
        break;
      }
      case 18: {
        char text[16];
        // anyInt() % 17 runs from -16 to 16, so the length never exceeds the 16-byte buffer.
        a_->GetLastError(pick(4) == 0 ? nullptr : text, anyInt() % 17);
        break;
      }
      default: {
        // Also serves the otherwise unused action 19.
        void* t = a_->create();
        a_->destroy(t);
        if (coin()) a_->destroy(nullptr);
        break;
      }
    }
  }

  const Api* a_;
  std::string dir_, clip_;
  cv::Mat face_, noise_;
  std::vector<unsigned char> model_;
  std::string cascade_;
  // A fixed seed keeps every run's call sequence the same.
  std::mt19937 rng_{20261210u};
};

TEST_F(Host, RandomCallsInAnyOrderNeverCrash) {
  const cv::Mat face = facePicture();
  ASSERT_FALSE(face.empty()) << "tests/data/takeo.png is missing";
  const std::string dir = modelDir(1.f);
  const std::string clip = writeClip("random.avi", std::vector<cv::Mat>(5, face));
  // A captureless lambda converts to the callback's function pointer. It drops frames so the run
  // does not fill g_calls with pixel copies.
  a->RegisterCallbacks(nullptr, [](uint64_t, uint64_t, unsigned char*, int32_t) {});
  RandomHost host(a, dir, clip);
  host.run(3000);
  EXPECT_EQ(host.badStatuses, 0);
  EXPECT_EQ(host.nonFinite, 0);

  // Recovery check: close and release whatever the run left, enable the tracker, and restore
  // search settings the run may have changed. A good init must then track the face on two frames
  // in a row.
  a->CloseVideoCapture();
  a->TrackerRelease();
  a->TrackerEnable(true);
  ASSERT_EQ(a->SetSearch(80, 0), 0);
  ASSERT_EQ(a->TrackerInit(dir.c_str(), nullptr, nullptr), 0);
  cv::Mat frame = toRgba(face);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 1);
  EXPECT_EQ(a->TrackerUpdate(frame.data, frame.cols, frame.rows), 1);
}

}  // namespace

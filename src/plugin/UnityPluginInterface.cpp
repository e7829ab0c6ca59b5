/*
 * Exposes one face tracker to a host as a flat C interface. Its state is global and shared by
 * every exported function: the tracker for face 0, the sessions for further faces, the grey frame
 * buffers, the kept status and the last error message. Initialisation loads a model and a cascade
 * into a candidate tracker and swaps it in only when the detector loaded. Each frame goes through
 * trackFrame, which checks the input, converts to grey and tracks all faces, then stores the
 * status that gates the getters. Every entry point catches exceptions and turns them into a
 * failure result. A camera or video file is read by a background CameraReader; polling takes its
 * newest frame, tracks it and hands it to the registered frame callback.
 */
#include "plugin/UnityPluginInterface.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "engine/detection/CascadeValidation.h"
#include "engine/model/Utf8File.h"
#include "plugin/CameraReader.h"
#include "plugin/FrameConversion.h"
#include "plugin/PluginInternal.h"
#include "tracker/FaceSessions.h"
#include "tracker/Tracker.h"

// Plug-in state: constructed at load in this order, destroyed in reverse at unload.
zeq::Tracker tracker;
// The newest frame taken from the camera reader by pollCapture; each take overwrites it, and its
// pixels are what the frame callback receives.
cv::Mat rgbaPreview;
// Set only by a successful swap in finishInit and cleared by release; updates before it are
// refused, and face counting reports 0 without it.
bool isTrackerInit = false;
// While false, trackFrame returns kStatusDisabled before touching state, so the last results stay
// readable.
bool isTrackerEnable = false;
// The kept status; every gated getter answers only while it is above 0. It starts at -1, the same
// value finishInit and release store through kStatusNotUpdated.
int state = -1;
// Rotation of the current capture, handed to the reader; 0 and 2 swap the announced width and
// height, and -1 means no capture has set one.
int g_rotateCode = -1;
// Slot 0 is written by trackFrame and slot 1 by ZEQ_UnityShowResults; nothing here writes slots 2
// to 9, so they stay 0.
double g_dTimeCost[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The grey frame the tracker reads; it and the scratch buffer below are kept across frames and
// passed to convertToGrey.
cv::Mat imgGrey;
cv::Mat imgGreyScratch;
// Overwritten by each reported failure and by a successful initialisation, which stores the
// tracker's own message, possibly empty.
std::string g_lastError;
// True only when the model now in use loaded; a later init whose model fails keeps the current
// tracker while this holds.
bool isModelLoaded = false;
// The faces beside face 0 (the global tracker), and what their trackers load.
zeq::FaceSessions faces;
// Size of the last frame tracked, for the default camera of ZeqFace.
cv::Size g_frameSize;
// The camera of ZeqFace's translation and transform, when the host set one.
bool g_faceCameraSet = false;
// Row-major fx, 0, cx, 0, fy, cy, 0, 0, 1; written only after Tracker::cameraUsable accepts the
// matrix.
float g_faceCamera[9] = {};
// What the search looks for, and the profile cascade for turned faces: the
// host's settings, kept across initialisations and releases.
zeq::SearchOptions g_searchOptions;
// An empty FaceDetector here means no profile cascade; finishInit copies it into each newly
// swapped-in tracker.
zeq::FaceDetector g_profileCascade;

// Stored by ZEQ_UnityRegisterCallbacks; nothing in this file calls it.
static void* sfpRender = nullptr;
// Null skips both the size announcements and the per-frame handoff.
static ZEQ_FrameCallback sfpUpdate = nullptr;

namespace zeq {
namespace plugin {

// Both sides must lie in 1 .. ZEQ_MAX_FRAME_SIDE: 640 x 0 fails, and 16384 x 16384 passes.
bool validFrameSize(int width, int height) {
  return width >= 1 && height >= 1 && width <= ZEQ_MAX_FRAME_SIDE && height <= ZEQ_MAX_FRAME_SIDE;
}

// Truncates toward zero while keeping out-of-range floats from reaching the int conversion, which
// C++ leaves undefined: -3.7 gives -3, 3e9 gives INT_MAX, and NaN gives 0. The float literal
// 2147483647.f rounds to 2^31, so the >= test also catches exactly 2^31.
int truncateToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.f) return INT_MAX;
  if (v <= -2147483648.f) return INT_MIN;
  return static_cast<int>(v);
}

// Mean in percent, for example {0.5, 1.0} gives (50 + 100) / 2 = 75; a null array or n <= 0 gives
// 0 instead of dividing by zero.
float meanConfidencePercent(const float* confidence, int n) {
  if (!confidence || n <= 0) return 0.f;
  float sum = 0.f;
  for (int i = 0; i < n; ++i) sum += 100.f * confidence[i];
  return sum / n;
}

// Builds the eight overlay lines in a fixed order: the three angles in whole degrees, the
// confidence, the three translation components, then fps.
std::vector<std::string> overlayLines(float pitch, float yaw, float roll, float meanConfidence, float x,
                                      float y, float z, float fps) {
  // Degrees per radian: a pitch of 0.5 rad becomes 28.65 and is shown as 28.
  const float toDegrees = 57.29578f;
  std::vector<std::string> lines;
  std::stringstream ss;
  // Moves the stream's text into lines and empties the stream; clear() resets its state flags so
  // the next insertion is not ignored.
  const auto take = [&]() {
    lines.push_back(ss.str());
    ss.str(std::string());
    ss.clear();
  };
  ss << "Pitch: " << truncateToInt(pitch * toDegrees);
  take();
  ss << "Yaw: " << truncateToInt(yaw * toDegrees);
  take();
  ss << "Roll: " << truncateToInt(roll * toDegrees);
  take();
  ss << "Conf: " << truncateToInt(meanConfidence);
  take();
  ss << "head.x: " << truncateToInt(x);
  take();
  ss << "head.y: " << truncateToInt(y);
  take();
  ss << "head.z: " << truncateToInt(z);
  take();
  // Fixed notation is set only before the last line: 30 fps prints as "fps: 30.000000".
  ss.setf(std::ios::fixed, std::ios::floatfield);
  ss.precision(6);
  ss << "fps: " << fps;
  take();
  return lines;
}

}  // namespace plugin
}  // namespace zeq

namespace {

using namespace zeq::plugin;

// The render event handed out by NativeRendererCallback; it ignores the event id.
void OnRenderEvent(int /*eventId*/) {}

// Measures processor time from std::clock, not wall time.
double secondsSince(std::clock_t start) { return static_cast<double>(std::clock() - start) / 1000000.0; }

// Announces the frame size the host will receive (pixels null, last argument 0).
void announceSize(double width, double height) {
  // Without a frame callback there is no one to tell the size to.
  if (!sfpUpdate) return;
  // NaN, infinity, zero and negative sizes become 0, since converting those doubles to an unsigned
  // integer is undefined.
  const auto toSize = [](double v) -> uint64_t { return std::isfinite(v) && v > 0.0 ? static_cast<uint64_t>(v) : 0; };
  // Codes 0 and 2 are quarter turns, so the reader delivers frames with the sides swapped: a 640 x
  // 480 camera is announced as 480 x 640.
  if (g_rotateCode == 0 || g_rotateCode == 2) {
    sfpUpdate(toSize(height), toSize(width), nullptr, 0);
  } else {
    sfpUpdate(toSize(width), toSize(height), nullptr, 0);
  }
}

void setLastError(const std::string& message) { g_lastError = message; }

std::string frameSizeMessage(const FrameView& frame) {
  return "Frame size " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
         " is outside 1 .. " + std::to_string(ZEQ_MAX_FRAME_SIDE);
}

// The checks run in a fixed order. A disabled tracker returns first and leaves state alone. A null
// frame stores kStatusNotUpdated with no message. A failed layout check returns kStatusBadLayout
// without storing it, so getters still describe the previous frame.
int trackFrame(const FrameView& frame) {
  const std::clock_t start = std::clock();
  if (!isTrackerEnable) return kStatusDisabled;
  if (!frame.pixels) {
    state = kStatusNotUpdated;
    return kStatusNotUpdated;
  }
  if (!isTrackerInit) {
    setLastError("Update before a successful initialisation");
    state = kStatusNotInitialised;
    return kStatusNotInitialised;
  }
  if (!validFrameSize(frame.width, frame.height)) {
    setLastError(frameSizeMessage(frame));
    state = kStatusBadFrameSize;
    return kStatusBadFrameSize;
  }
  if (!validLayout(frame)) {
    setLastError("Unknown pixel format " + std::to_string(frame.format) + " or row stride " +
                 std::to_string(frame.rowBytes) + " too small for width " + std::to_string(frame.width));
    return kStatusBadLayout;
  }
  // While a face is tracked only the part of the frame the tracker reads is
  // converted; the search needs all of it. A region of most of the frame is
  // converted whole: one contiguous pass is cheaper than many short rows.
  const cv::Size upright = uprightSize(frame);
  // The size after the flags' rotation, so a quarter turn swaps the buffer's sides.
  const cv::Rect whole(cv::Point(), upright);
  cv::Rect region = whole;
  // The whole frame is used when the tracker offers no region or the region exceeds three quarters
  // of the frame. For 640 x 480, a 600 x 400 region gives 4 x 240000 = 960000, which is above 3 x
  // 307200 = 921600, so the whole frame is converted. The arithmetic is in double because 4 x
  // 16384 x 16384 overflows an int.
  if (!tracker.frameRegion(upright.width, upright.height, region) ||
      4 * static_cast<double>(region.area()) > 3.0 * whole.area()) {
    region = whole;
  }
  convertToGrey(frame, region, imgGrey, imgGreyScratch);

  // Tracks face 0 through the global tracker and any further faces, returning the status for the
  // frame.
  const int status = faces.track(tracker, imgGrey);
  // Kept for the default principal point of ZEQ_UnityGetFace.
  g_frameSize = imgGrey.size();
  state = status;
  // Only these statuses carry a message from the tracker; other statuses leave the previous
  // message in place.
  if (status == kStatusNoDetector || status == kStatusPlacementRefused || status == kStatusBadFrameSize) {
    setLastError(tracker.lastError());
  }
  // Time is recorded only for outcomes where the tracker actually ran on the frame.
  if (status == kStatusTracked || status == kStatusLost || status == kStatusEngineError) {
    g_dTimeCost[0] = secondsSince(start);
  }
  return status;
}

// After an exception in the middle of a frame, face 0 goes back to searching and the other faces
// are dropped, so the next frame starts from a known state.
int containFailure(const char* what) {
  tracker.searchAgain();
  faces.dropOthers();
  state = kStatusInternalFailure;
  setLastError(std::string("Contained failure while tracking: ") + what);
  return kStatusInternalFailure;
}

// Swaps the freshly loaded tracker and detector in only when the detector
// loaded, and keeps a working tracker when the new model did not load, so a bad
// re-initialisation never breaks tracking that worked.
// The trackers of further faces hold face 0's model and detector rather than
// a copy: the model is read-only while tracking.
bool shareLikeFaceZero(zeq::Tracker& t) { return t.shareModel(tracker) == 0; }

// With several faces, their trackers are loaded now rather than when a face appears.
void prepareFaces() {
  // Runs only when more than one face is allowed and a model is in use. A failure here only sets
  // the message and does not change the caller's result.
  if (faces.maxFaces() > 1 && isTrackerInit && isModelLoaded && !faces.prepare())
    setLastError("The trackers for further faces could not be loaded");
}

// The detector is checked first: if it fails, the result is -2 and the candidate is discarded with
// nothing changed. A failed model while a working one is in use gives -1 and also keeps
// everything. Otherwise the candidate is swapped in even with a failed model, for example on the
// first init: it then returns -1 with tracking enabled and isModelLoaded false.
int finishInit(zeq::Tracker& candidate, int modelResult, const std::string& cascadeText,
               std::string cascadeReason) {
  zeq::FaceDetector detector;
  // A non-empty reason from reading means there is no usable text, so loadCascade is skipped by
  // the short-circuit.
  const bool detectorLoaded = cascadeReason.empty() && zeq::loadCascade(cascadeText, detector, cascadeReason);
  const std::string modelReason = modelResult == 0 ? std::string() : candidate.lastError();
  if (!detectorLoaded) {
    // When both parts failed, the messages are joined as "model reason; cascade reason".
    setLastError(modelReason.empty() ? cascadeReason : modelReason + "; " + cascadeReason);
    return -2;
  }
  if (modelResult != 0 && isTrackerInit && isModelLoaded) {
    setLastError(modelReason + " (the tracker loaded earlier stays in use)");
    return -1;
  }
  // Settings kept in globals are applied before the swap, so the new tracker searches the same way
  // the old one did.
  candidate.setDetector(detector);
  candidate.setProfileDetector(g_profileCascade);
  candidate.setSearchOptions(g_searchOptions);
  // The old tracker ends up in candidate and is destroyed when this function returns.
  tracker.swap(candidate);
  isModelLoaded = modelResult == 0;
  setLastError(tracker.lastError());
  // No results are offered until a frame has been tracked by the new tracker.
  state = kStatusNotUpdated;
  isTrackerInit = true;
  isTrackerEnable = true;
  // The further faces' trackers shared the old model, so they are reset, and new ones now share
  // face 0's model.
  faces.reset();
  faces.setLoader(shareLikeFaceZero);
  prepareFaces();
  return modelResult == 0 ? 0 : -1;
}

// One initialisation: the model into a fresh tracker (`loadModel`, 0 or -1),
// the cascade's text (`readCascade`, which leaves a reason when it fails), then
// finishInit. Nothing that fails inside reaches the host.
template <typename LoadModel, typename ReadCascade>
int initialiseWith(LoadModel loadModel, ReadCascade readCascade) {
  // The outer handlers turn any exception from the cascade read or finishInit into -1, so nothing
  // reaches the host.
  try {
    zeq::Tracker candidate;
    int result = -1;
    try {
      // The inner handler lets a throwing model load still read the cascade, so a cascade failure
      // is still reported as -2.
      result = loadModel(candidate);
    } catch (...) {
      result = -1;  // treated like a model that cannot be loaded
    }
    std::string text, reason;
    readCascade(text, reason);
    return finishInit(candidate, result, text, reason);
  } catch (const std::exception& e) {
    setLastError(std::string("Contained failure during initialisation: ") + e.what());
    return -1;
  } catch (...) {
    return -1;
  }
}

// The platform's own camera API: the catch-all probe also tries gPhoto2, which
// leaks and stalls on every failed open.
int cameraApi() {
#if defined(_WIN32)
  return cv::CAP_DSHOW;
#elif defined(__APPLE__)
  return cv::CAP_AVFOUNDATION;
#else
  return cv::CAP_V4L2;
#endif
}

// Never destroyed: joining a thread from a library's static destructor can
// deadlock under Windows' loader lock. Release and close stop it instead.
CameraReader& cameraReader() {
  // A function-local static is initialised once even if the first calls come from several threads,
  // so there is a single reader.
  static CameraReader* reader = new CameraReader();
  return *reader;
}

// Width, height and fps are requests whose results are not checked; startCameraCapture reads back
// the size the device granted. Returns null when the device does not open.
std::unique_ptr<cv::VideoCapture> openCameraDevice(int device, int width, int height, int fps) {
  auto capture = std::make_unique<cv::VideoCapture>();
  capture->open(device, cameraApi());
  if (!capture->isOpened()) return nullptr;
  capture->set(cv::CAP_PROP_FRAME_WIDTH, static_cast<double>(width));
  capture->set(cv::CAP_PROP_FRAME_HEIGHT, static_cast<double>(height));
  capture->set(cv::CAP_PROP_FPS, static_cast<double>(fps));
  return capture;
}

std::unique_ptr<cv::VideoCapture> openVideoFile(const std::string& path) {
  // Probing every back end for a file that is not there only fills the log.
  FILE* f = zeq::openUtf8(path.c_str(), "rb");
  // The file is opened only to test that it exists; it is closed at once.
  if (!f) return nullptr;
  std::fclose(f);
  // OpenCV's readers take narrow paths, which Windows reads in the ANSI code page.
  const std::string narrow = zeq::narrowPathFor(path);
  // An empty narrow path means no narrow name reaches the file, so no back end is tried.
  if (narrow.empty()) return nullptr;
  auto capture = std::make_unique<cv::VideoCapture>();
  // Tries the stream back ends in registry order, reusing one capture object, and returns the
  // first that opens.
  for (const cv::VideoCaptureAPIs api : cv::videoio_registry::getStreamBackends()) {
    if (api == cv::CAP_GPHOTO2) continue;
    if (capture->open(narrow, api) && capture->isOpened()) return capture;
  }
  return nullptr;
}

// Tracks the newest camera frame and hands it to the host; 1, or 0 when no
// frame arrived since the last poll, -1 when no capture delivers any more.
int pollCapture(int* status) {
  // Copies nothing and calls nothing unless a new frame was taken into rgbaPreview.
  switch (cameraReader().takeNewest(rgbaPreview)) {
    case CameraReader::Take::NoNewFrame:
      return 0;
    case CameraReader::Take::Ended:
      return -1;
    case CameraReader::Take::NewFrame:
      break;
  }
  // Goes through the exported update, so camera frames get the same checks and exception handling
  // as frames from the host.
  const int tracked = ZEQ_UnityTrackerUpdate(rgbaPreview.data, rgbaPreview.cols, rgbaPreview.rows);
  if (status) *status = tracked;
  // Called after tracking with real pixels, unlike announceSize, which passes null pixels.
  if (sfpUpdate) {
    sfpUpdate(static_cast<uint64_t>(rgbaPreview.cols), static_cast<uint64_t>(rgbaPreview.rows), rgbaPreview.data, 0);
  }
  return 1;
}

// Everything one tracked face publishes; what it cannot give is NaN.
ZeqFace describeFace(zeq::Tracker& t, int id, const float* camera) {
  // Everything from points to the end of the struct starts as NaN. This relies on ZeqFace holding
  // only 4-byte fields with no padding: (656 - 8) / 4 = 162 floats.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ZeqFace f;
  f.id = id;
  // Only tracked faces are described, so the status is always 1 here.
  f.status = 1;
  float* values = &f.points[0];
  std::fill(values, values + (sizeof(ZeqFace) - offsetof(ZeqFace, points)) / sizeof(float), nan);
  // 60 floats are the 30 x, y pairs; the 30 confidences follow on the next line.
  if (const float* p = t.getPoints()) std::copy(p, p + 60, f.points);
  if (const float* c = t.getConfidence()) std::copy(c, c + 30, f.confidence);
  f.pitch = t.getPitchRadians();
  f.yaw = t.getYawRadians();
  f.roll = t.getRollRadians();
  // camera is row-major, so [0], [2] and [5] are fx, cx and cy.
  t.getTranslation(f.translation[0], f.translation[1], f.translation[2], camera[0], camera[2], camera[5]);
  t.getTranslationInImage(f.position[0], f.position[1]);
  f.scale = t.getScaleInImage();
  t.getTransform(f.transform, camera, nullptr);
  // Expressions stay NaN until the face has a valid measurement.
  if (t.expressions().valid()) {
    const zeq::ExpressionEstimator::Values& v = t.expressions().values();
    // The eye-look coefficients came after the struct's expressions array,
    // so they follow the eyes: earlier fields keep their offsets.
    std::copy(v.begin(), v.begin() + zeq::expression::kEyeLookInLeft, f.expressions);
    std::copy(v.begin() + zeq::expression::kEyeLookInLeft, v.end(), f.eyeLook);
  }
  t.getEyes(f.eyes);
  return f;
}

}  // namespace

// The size is announced before reading starts, so the host knows the frame size before the first
// frame arrives. keepEveryFrame picks a backlog that keeps every frame (files) or only the newest
// (cameras).
void zeq::plugin::startCameraCapture(std::unique_ptr<cv::VideoCapture> capture, bool keepEveryFrame) {
  announceSize(capture->get(cv::CAP_PROP_FRAME_WIDTH), capture->get(cv::CAP_PROP_FRAME_HEIGHT));
  cameraReader().start(std::move(capture),
                       keepEveryFrame ? CameraReader::Backlog::KeepEvery : CameraReader::Backlog::KeepNewest,
                       g_rotateCode);
}

// Feeds a ready grey image straight to face 0's tracker, bypassing conversion and the further
// faces. It needs a continuous 8-bit single-channel image, stores the tracker's result in state,
// and maps any result above 0 to 0 and the rest to -4.
int UpdateTracker(const cv::Mat& grey) {
  if (!isTrackerInit) return kStatusNotInitialised;
  if (grey.type() != CV_8UC1 || !grey.isContinuous() || !validFrameSize(grey.cols, grey.rows)) {
    return kStatusBadFrameSize;
  }
  state = tracker.update(grey.data, grey.cols, grey.rows);
  return state > 0 ? 0 : -4;
}

// Always -1; the argument is not read.
int ZEQ_UnityLoad(char* /*unused*/) { return -1; }

namespace {

// The profile cascade the search uses from now on, for this tracker and the
// trackers of later initialisations.
void useProfileCascade(const zeq::FaceDetector& profile) {
  // Stored globally as well as applied, so trackers swapped in by later initialisations receive it
  // in finishInit.
  g_profileCascade = profile;
  tracker.setProfileDetector(profile);
}

// A cascade handed over in memory as text; false with the reason when its
// byte count is beyond what a cascade may be (checked before copying it).
bool cascadeFromMemory(const char* xml, int bytes, std::string& text, std::string& reason) {
  // The size is checked before copying, so an oversized count never reaches the allocation.
  if (bytes > zeq::kMaxCascadeBytes) {
    reason = "Invalid face detector cascade: larger than 64 MB";
    return false;
  }
  // Exactly bytes characters are copied, so the text need not end with a NUL.
  text.assign(xml, static_cast<std::size_t>(bytes));
  return true;
}

// A directory's "profile.xml", when it holds one that validates, becomes the
// profile cascade; a missing or bad one leaves the cascade as it was.
void loadProfileBeside(const char* modelDir) {
  // Both the read and the validation must succeed; the cascade is installed even if the main init
  // that follows fails.
  try {
    std::string text, reason;
    zeq::FaceDetector profile;
    if (zeq::readCascadeFile(std::string(modelDir) + "/profile.xml", text, reason) &&
        zeq::loadCascade(text, profile, reason))
      useProfileCascade(profile);
  } catch (...) {
    // A profile cascade is optional: the search goes on without turned faces.
  }
}

}  // namespace

extern "C" {

int ZEQ_UnityTrackerInit(const char* modelDir, const void* /*reserved1*/, const void* /*reserved2*/) {
  // A null directory returns -3 before any state changes.
  if (!modelDir) {
    setLastError("Initialisation with a null model directory");
    return -3;
  }
  loadProfileBeside(modelDir);
  // The lambdas capture the pointer and run within this call.
  return initialiseWith([modelDir](zeq::Tracker& t) { return t.initialise(modelDir); },
                        [modelDir](std::string& text, std::string& reason) {
                          // The result of readCascadeFile is not needed here: a failure leaves a
                          // non-empty reason, which finishInit reports.
                          zeq::readCascadeFile(std::string(modelDir) + "/face.xml", text, reason);
                        });
}

int ZEQ_UnityTrackerInitFromMemory(const unsigned char* model, int modelBytes, const char* cascadeXml,
                                   int cascadeBytes) {
  // Rejected before anything loads, with nothing changed.
  if (!model || !cascadeXml || modelBytes <= 0 || cascadeBytes <= 0) {
    setLastError("Initialisation from memory with a null buffer or a byte count <= 0");
    return -3;
  }
  return initialiseWith(
      [=](zeq::Tracker& t) { return t.initialiseFromMemory(model, static_cast<std::size_t>(modelBytes)); },
      [=](std::string& text, std::string& reason) { cascadeFromMemory(cascadeXml, cascadeBytes, text, reason); });
}

int ZEQ_UnityTrackerUpdate(unsigned char* rgba, int width, int height) {
  try {
    FrameView frame;
    frame.pixels = rgba;
    frame.width = width;
    frame.height = height;
    // Packed rows of width x 4 bytes; a non-positive width gives stride 0, which the size check
    // rejects first.
    frame.rowBytes = width > 0 ? static_cast<std::size_t>(width) * 4 : 0;
    frame.format = kRGBA32;
    return trackFrame(frame);
  } catch (const std::exception& e) {
    return containFailure(e.what());
  } catch (...) {
    return containFailure("unknown exception");
  }
}

int ZEQ_UnityTrackerUpdateImage(const unsigned char* pixels, int width, int height, int rowBytes, int format,
                                int flags) {
  try {
    FrameView frame;
    frame.pixels = pixels;
    frame.width = width;
    frame.height = height;
    // A non-positive stride becomes 0, which validLayout then refuses.
    frame.rowBytes = rowBytes > 0 ? static_cast<std::size_t>(rowBytes) : 0;
    frame.format = format;
    // Row order, rotation and mirroring are read from flags into the frame.
    applyImageFlags(flags, frame);
    return trackFrame(frame);
  } catch (const std::exception& e) {
    return containFailure(e.what());
  } catch (...) {
    return containFailure("unknown exception");
  }
}

// The message "abc" with capacity 2 writes "a" plus a NUL and returns 3. A null buffer or capacity
// <= 0 writes nothing but still returns the length, so a caller can size a buffer first. The
// length is capped so it fits an int.
int ZEQ_UnityGetLastError(char* buffer, int capacity) {
  try {
    const int length = static_cast<int>(std::min<std::size_t>(g_lastError.size(), INT_MAX - 1));
    if (buffer && capacity > 0) {
      const int n = std::min(length, capacity - 1);
      std::memcpy(buffer, g_lastError.data(), static_cast<std::size_t>(n));
      buffer[n] = '\0';
    }
    return length;
  } catch (...) {
    return 0;
  }
}

// The capture is closed first, so the reader stops before the tracker's data is released. The last
// error, search options, profile cascade and callbacks are kept.
void ZEQ_UnityTrackerRelease(void) {
  try {
    ZEQ_UnityCloseVideoCapture();
  } catch (...) {
  }
  tracker.releaseData();
  faces.reset();
  isTrackerInit = false;
  isModelLoaded = false;
  state = kStatusNotUpdated;
  isTrackerEnable = false;
}

// Only the flag changes; the kept status stays as it was.
void ZEQ_UnityTrackerEnable(bool enable) { isTrackerEnable = enable; }

double ZEQ_UnityWorkTime(int slot) {
  // Slots outside 0 .. 9 return -1.0 instead of reading past the array.
  if (slot < 0 || slot > 9) return -1.0;
  return g_dTimeCost[slot];
}

int ZEQ_UnityGetTrackerPointNum(void) {
  try {
    return state > 0 ? tracker.nPoints() : 0;
  } catch (...) {
    return 0;
  }
}

float ZEQ_UnityGetPitchRadians(void) {
  try {
    return state > 0 ? tracker.getPitchRadians() : 0.f;
  } catch (...) {
    return 0.f;
  }
}

float ZEQ_UnityGetYawRadians(void) {
  try {
    return state > 0 ? tracker.getYawRadians() : 0.f;
  } catch (...) {
    return 0.f;
  }
}

float ZEQ_UnityGetRollRadians(void) {
  try {
    return state > 0 ? tracker.getRollRadians() : 0.f;
  } catch (...) {
    return 0.f;
  }
}

int ZEQ_UnityGetPoints(float* dst) {
  try {
    if (state <= 0 || !dst) return 0;
    const float* points = tracker.getPoints();
    if (!points) return 0;
    const int n = tracker.nPoints();
    // Writes 2 x n floats, one x, y pair per point.
    std::memcpy(dst, points, sizeof(float) * 2 * static_cast<size_t>(n));
    return n;
  } catch (...) {
    return 0;
  }
}

int ZEQ_UnityGetConfidence(float* dst) {
  try {
    if (state <= 0 || !dst) return 0;
    const float* confidence = tracker.getConfidence();
    if (!confidence) return 0;
    const int n = tracker.nPoints();
    std::memcpy(dst, confidence, sizeof(float) * static_cast<size_t>(n));
    return n;
  } catch (...) {
    return 0;
  }
}

bool ZEQ_UnityGetSmoothing(void) {
  try {
    return state > 0 ? tracker.getSmoothing() : false;
  } catch (...) {
    return false;
  }
}

// Applied to face 0 and every further face, and only while the status is positive; otherwise the
// call has no effect.
void ZEQ_UnitySetSmoothing(bool smoothing) {
  try {
    if (state > 0) {
      tracker.setSmoothing(smoothing);
      faces.setSmoothing(smoothing);
    }
  } catch (...) {
  }
}

void ZEQ_UnityGetTranslation(float* x, float* y, float* z, float focal, float cx, float cy) {
  try {
    if (state <= 0 || !x || !y || !z) return;
    tracker.getTranslation(*x, *y, *z, focal, cx, cy);
  } catch (...) {
  }
}

void ZEQ_UnityGetTranslationInImage(float* x, float* y) {
  try {
    if (state <= 0 || !x || !y) return;
    tracker.getTranslationInImage(*x, *y);
  } catch (...) {
  }
}

float ZEQ_UnityGetScaleInImage(void) {
  try {
    return state > 0 ? tracker.getScaleInImage() : 0.f;
  } catch (...) {
    return 0.f;
  }
}

void ZEQ_UnityGetScale3D(float* x, float* y, float* z) {
  try {
    if (!x || !y || !z) return;
    // Not gated; what the values are before any face is tracked depends on the tracker.
    tracker.getScale3D(*x, *y, *z);
  } catch (...) {
  }
}

void ZEQ_UnityCalibration(float* cameraMatrix, float width, float height, float* fovX, float* fovY) {
  try {
    if (!cameraMatrix || !fovX || !fovY) return;
    // fx and fy start as NaN, so if the computation does not set them, the finiteness check leaves
    // the outputs unwritten.
    double fx = NAN, fy = NAN, focal = 0.0, aspect = 0.0;
    zeq::Tracker::calibrationMatrixValues(cameraMatrix, width, height, 0.0, 0.0, fx, fy, focal, aspect);
    if (!std::isfinite(fx) || !std::isfinite(fy)) return;
    *fovX = static_cast<float>(fx);
    *fovY = static_cast<float>(fy);
  } catch (...) {
  }
}

void ZEQ_UnityGetTransform(float* matrix, float* cameraMatrix, float* distortion) {
  try {
    if (state <= 0) return;
    tracker.getTransform(matrix, cameraMatrix, distortion);
  } catch (...) {
  }
}

void ZEQ_UnityGetTransformEX(float* matrix, float* cameraMatrix, float* distortion, int* indices, int count) {
  try {
    if (state <= 0) return;
    tracker.getTransformEX(matrix, cameraMatrix, distortion, indices, count);
  } catch (...) {
  }
}

int ZEQ_UnityGetExpressionCount(void) { return zeq::ExpressionEstimator::kCount; }

int ZEQ_UnityGetExpressionName(int index, char* buffer, int capacity) {
  if (index < 0 || index >= zeq::ExpressionEstimator::kCount) return -1;
  const char* name = zeq::expression::kNames[static_cast<std::size_t>(index)];
  const int length = static_cast<int>(std::strlen(name));
  if (buffer && capacity > 0) {
    const int n = std::min(length, capacity - 1);
    std::memcpy(buffer, name, static_cast<std::size_t>(n));
    buffer[n] = '\0';
  }
  return length;
}

// Capacity limits only the copy, not the return: with a capacity of 10, ten values are written and
// kCount is returned.
int ZEQ_UnityGetExpressions(float* values, int capacity) {
  try {
    if (state <= 0 || !tracker.expressions().valid()) return 0;
    const zeq::ExpressionEstimator::Values& v = tracker.expressions().values();
    if (values && capacity > 0) {
      const int n = std::min(capacity, zeq::ExpressionEstimator::kCount);
      std::memcpy(values, v.data(), sizeof(float) * static_cast<std::size_t>(n));
    }
    return zeq::ExpressionEstimator::kCount;
  } catch (...) {
    return 0;
  }
}

int ZEQ_UnityCalibrateNeutral(void) {
  try {
    return state > 0 && tracker.calibrateNeutral() ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int ZEQ_UnityGetEyes(float* values) {
  try {
    return state > 0 && tracker.getEyes(values) ? zeq::Tracker::kEyeValues : 0;
  } catch (...) {
    return 0;
  }
}

// setMaxFaces rejects out-of-range values with nothing changed; on success the extra trackers are
// prepared at once if a model is in use.
int ZEQ_UnitySetMaxFaces(int n) {
  try {
    if (!faces.setMaxFaces(n)) return -1;
    prepareFaces();
    return 0;
  } catch (...) {
    return -1;
  }
}

int ZEQ_UnitySetSearch(int minFaceSide, int options) {
  try {
    if (!zeq::SearchOptions::valid(minFaceSide, options)) {
      setLastError("ZEQ_UnitySetSearch: minFaceSide must be " + std::to_string(zeq::SearchOptions::kSmallestFace) +
                   " .. " + std::to_string(zeq::SearchOptions::kLargestFace) +
                   " and options a combination of 1 (rolled) and 2 (turned)");
      return -1;
    }
    // Stored before being applied, so later initialisations reapply the same options in
    // finishInit.
    g_searchOptions.minFaceSide = minFaceSide;
    g_searchOptions.options = options;
    tracker.setSearchOptions(g_searchOptions);
    return 0;
  } catch (...) {
    return -1;
  }
}

int ZEQ_UnitySetProfileCascade(const char* cascadeXml, int cascadeBytes) {
  try {
    if (!cascadeXml || cascadeBytes <= 0) {
      // Installing an empty detector removes the profile cascade and with it the search for turned
      // faces.
      useProfileCascade(zeq::FaceDetector());
      return 0;
    }
    std::string text, reason;
    zeq::FaceDetector profile;
    // The size limit is checked first, then the text is validated; on failure the cascade in use
    // is kept.
    if (!cascadeFromMemory(cascadeXml, cascadeBytes, text, reason) || !zeq::loadCascade(text, profile, reason)) {
      setLastError("Profile cascade refused. " + reason);
      return -1;
    }
    useProfileCascade(profile);
    return 0;
  } catch (...) {
    setLastError("Contained failure while loading the profile cascade");
    return -1;
  }
}

int ZEQ_UnityGetFaceCount(void) {
  try {
    return isTrackerInit ? faces.count(tracker) : 0;
  } catch (...) {
    return 0;
  }
}

int ZEQ_UnityGetFace(int index, ZeqFace* out, int structSize) {
  try {
    // structSize must cover at least id and status, which is 8 bytes.
    if (!out || !isTrackerInit || structSize < static_cast<int>(2 * sizeof(int32_t))) return -1;
    int id = 0;
    zeq::Tracker* t = faces.face(tracker, index, &id);
    if (!t) return -1;
    const int n = std::min(structSize, static_cast<int>(sizeof(ZeqFace)));
    // With only id and status room, those two fields are written and the full description is
    // skipped: a structSize of 8 returns 8.
    if (n <= static_cast<int>(offsetof(ZeqFace, points))) {
      // Only the id and status: what a host following faces in and out reads every frame.
      const int32_t head[2] = {id, 1};
      std::memcpy(out, head, static_cast<std::size_t>(n));
      return n;
    }
    // The default camera has focal length 1000 pixels and the centre of the last tracked frame:
    // for 640 x 480, cx is 320 and cy is 240.
    float camera[9] = {1000.f, 0.f, g_frameSize.width / 2.0f, 0.f, 1000.f, g_frameSize.height / 2.0f, 0.f, 0.f, 1.f};
    if (g_faceCameraSet) std::copy(g_faceCamera, g_faceCamera + 9, camera);
    const ZeqFace face = describeFace(*t, id, camera);
    // Only the leading n bytes are copied, so a host with a shorter struct receives a prefix of
    // the fields.
    std::memcpy(out, &face, static_cast<std::size_t>(n));
    return n;
  } catch (...) {
    return -1;
  }
}

void ZEQ_UnitySetFaceCamera(const float* camera9) {
  // Null returns ZEQ_UnityGetFace to the default camera.
  if (!camera9) {
    g_faceCameraSet = false;
    return;
  }
  // An unusable matrix is ignored and leaves the previous setting in place.
  if (!zeq::Tracker::cameraUsable(camera9, nullptr)) return;
  std::copy(camera9, camera9 + 9, g_faceCamera);
  g_faceCameraSet = true;
}

void ZEQ_UnityRegisterCallbacks(void* render, ZEQ_FrameCallback frame) {
  sfpRender = render;
  sfpUpdate = frame;
}

ZEQ_RenderEventFunc NativeRendererCallback(void) { return &OnRenderEvent; }

#ifdef ZEQ_NO_CAMERA
constexpr const char* kNoCamera = "camera capture is not available in this build; use a texture or WebCamTexture";
#endif

int ZEQ_UnityCreateVideoCapture(int device, int width, int height, int fps, int rotation) {
  try {
#ifdef ZEQ_NO_CAMERA
    (void)device, (void)width, (void)height, (void)fps, (void)rotation;
    setLastError(kNoCamera);
    return -1;
#endif
    // The previous capture stops even if this open then fails, so a failed open leaves no capture
    // running.
    cameraReader().stop();
    // Stored before starting, because announceSize reads it to decide whether to swap the sides.
    g_rotateCode = rotation;
    std::unique_ptr<cv::VideoCapture> capture = openCameraDevice(device, width, height, fps);
    if (!capture) {
      setLastError("Could not open camera device " + std::to_string(device));
      return -1;
    }
    startCameraCapture(std::move(capture), false);
    return 0;
  } catch (...) {
    return -1;
  }
}

int ZEQ_UnityCreateVideoCaptureFromFile(const char* path, int rotation) {
  try {
#ifdef ZEQ_NO_CAMERA
    // No video decoder is built in either, so a clip cannot stand in for the camera.
    (void)path, (void)rotation;
    setLastError(kNoCamera);
    return -1;
#endif
    // The stop and the rotation come before the null check, so even a null path closes the current
    // capture.
    cameraReader().stop();
    g_rotateCode = rotation;
    if (!path) {
      setLastError("Video file path is null");
      return -1;
    }
    std::unique_ptr<cv::VideoCapture> capture = openVideoFile(std::string(path));
    if (!capture) {
      setLastError(std::string("Could not open video file: ") + path);
      return -1;
    }
    // A file keeps every frame rather than only the newest.
    startCameraCapture(std::move(capture), true);
    return 0;
  } catch (...) {
    return -1;
  }
}

int ZEQ_UnityPollVideoCapture(int* status) {
  try {
    return pollCapture(status);
  } catch (...) {
    return -1;
  }
}

// The result and status are discarded.
void ZEQ_UnityUpdateVideoCapture(void) { ZEQ_UnityPollVideoCapture(nullptr); }

void ZEQ_UnityCloseVideoCapture(void) {
  try {
    cameraReader().stop();
  } catch (...) {
  }
}

// The buffer's first row is the picture's bottom row. It is flipped top-down so the tracker's
// y-down coordinates line up, drawn on, then flipped back in place.
void ZEQ_UnityShowResults(unsigned char* rgba, int width, int height, float fps) {
  try {
    const std::clock_t start = std::clock();
    if (state <= 0) return;
    if (!rgba || !validFrameSize(width, height)) return;
    // Wraps the host's buffer without copying, so drawing changes it directly.
    cv::Mat image(height, width, CV_8UC4, rgba, static_cast<size_t>(width) * 4);
    cv::flip(image, image, 0);
    try {
      // Capped at kOutputPoints so the stack arrays below cannot be overrun.
      const int n = std::min(ZEQ_UnityGetTrackerPointNum(), static_cast<int>(zeq::Tracker::kOutputPoints));
      float points[2 * zeq::Tracker::kOutputPoints] = {};
      float confidence[zeq::Tracker::kOutputPoints] = {};
      const int drawn = std::min(n, ZEQ_UnityGetPoints(points));
      ZEQ_UnityGetConfidence(confidence);
      float x = 0.f, y = 0.f, z = 0.f;
      // Uses the same default camera as ZEQ_UnityGetFace, with focal length 1000 and the frame's
      // centre.
      ZEQ_UnityGetTranslation(&x, &y, &z, 1000.f, width / 2.0f, height / 2.0f);

      // Scalars are in buffer channel order, so in RGBA this is red, and the text colour below is
      // blue.
      const cv::Scalar pointColour(200, 0, 0, 0);
      for (int i = 0; i < drawn; ++i) {
        cv::circle(image, cv::Point(truncateToInt(points[2 * i]), truncateToInt(points[2 * i + 1])), 4, pointColour,
                   1, cv::LINE_8, 0);
      }
      // Further faces: their points only; the text describes face 0.
      for (int k = 1; k < faces.count(tracker); ++k) {
        const zeq::Tracker* other = faces.face(tracker, k, nullptr);
        const float* p = other ? other->getPoints() : nullptr;
        for (int i = 0; p && i < zeq::Tracker::kOutputPoints; ++i) {
          cv::circle(image, cv::Point(truncateToInt(p[2 * i]), truncateToInt(p[2 * i + 1])), 4, pointColour, 1,
                     cv::LINE_8, 0);
        }
      }
      // The mean covers n confidences, and n is 0 when gated off, which gives 0.
      const float meanConfidence = meanConfidencePercent(confidence, n);

      const std::vector<std::string> lines =
          overlayLines(ZEQ_UnityGetPitchRadians(), ZEQ_UnityGetYawRadians(), ZEQ_UnityGetRollRadians(),
                       meanConfidence, x, y, z, fps);
      const cv::Scalar textColour(0, 0, 200, 0);
      for (size_t i = 0; i < lines.size(); ++i) {
        // Lines sit at y = 50, 100, and so on down to 400 for the eighth.
        cv::putText(image, lines[i], cv::Point(20, 50 * static_cast<int>(i + 1)), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                    textColour, 2, cv::LINE_AA, false);
      }
    } catch (...) {
      // Whatever was drawn stays; the buffer's orientation is restored below.
    }
    // Runs even when drawing threw, so the host's buffer is never left upside down.
    cv::flip(image, image, 0);
    g_dTimeCost[1] = secondsSince(start);
  } catch (...) {
  }
}

void ZEQ_UnityFlipImage(unsigned char* rgba, int width, int height, int flipCode) {
  try {
    if (!rgba || !validFrameSize(width, height)) return;
    cv::Mat image(height, width, CV_8UC4, rgba, static_cast<size_t>(width) * 4);
    // Flip codes follow cv::flip: 0 flips top to bottom, a positive code left to right, a negative
    // code both ways.
    cv::flip(image, image, flipCode);
  } catch (...) {
  }
}

}  // extern "C"

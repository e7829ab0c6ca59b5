// zeq-track: tracks a face in a video, a folder of images or a camera through
// the zeqtracker plug-in, using nothing but its exported C interface, exactly as
// a host application would. Writes an annotated video and per-frame results.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "FrameFeeder.h"
#include "FrameRecord.h"
#include "Options.h"
#include "Progress.h"
#include "ResultsWriter.h"
#include "RunStats.h"
#include "plugin/UnityPluginInterface.h"

namespace fs = std::filesystem;
using namespace zeqtrack;

namespace {

// Set by the SIGINT/SIGTERM handler and checked once per frame by run's loop. An interrupt
// therefore ends the run after the current frame, and the outputs are still closed.
volatile std::sig_atomic_t g_stop = 0;
void onInterrupt(int) { g_stop = 1; }

// Prints the message on stderr and hands back the code, so callers can write return fail(...).
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "zeq-track: %s\n", message.c_str());
  return code;
}

// Trims trailing slashes so "models/" and "models" give the same paths once file names are
// appended; a lone "/" is kept.
std::string withoutTrailingSeparators(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The plug-in's expression names, in its order.
const std::vector<std::string>& expressionNames() {
  // Queried from the plug-in on the first call and cached for the rest of the process; run's first
  // call comes after the tracker is initialised. Names for which the call returns zero or less are
  // skipped, so the list can be shorter than the count.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const int count = ZEQ_UnityGetExpressionCount();
    for (int i = 0; i < count; ++i) {
      char buffer[64];
      if (ZEQ_UnityGetExpressionName(i, buffer, sizeof buffer) > 0) out.emplace_back(buffer);
    }
    return out;
  }();
  return names;
}

// Reads back everything the plug-in publishes for the frame it just tracked.
// Outputs the plug-in may leave untouched start as NaN and end up as null.
void readResults(FrameRecord& r, int width, int height, float focal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int n = ZEQ_UnityGetTrackerPointNum();
  // Nothing else is read for an untracked frame, so its fields keep the defaults of a fresh
  // FrameRecord.
  r.tracked = r.status > 0 && n > 0;
  if (!r.tracked) return;

  // The plug-in writes n points; keep room for all of them, report the first 30.
  std::vector<float> points(2 * static_cast<size_t>(std::max(n, FrameRecord::kPoints)), nan);
  std::vector<float> confidence(static_cast<size_t>(std::max(n, FrameRecord::kPoints)), nan);
  // The buffers hold max(n, 30) points so the plug-in can write all n, while the copies below
  // always take 30 values. When n is below 30, the tail stays NaN.
  ZEQ_UnityGetPoints(points.data());
  ZEQ_UnityGetConfidence(confidence.data());
  std::copy_n(points.begin(), r.points.size(), r.points.begin());
  std::copy_n(confidence.begin(), r.confidence.size(), r.confidence.begin());

  r.pitch = ZEQ_UnityGetPitchRadians();
  r.yaw = ZEQ_UnityGetYawRadians();
  r.roll = ZEQ_UnityGetRollRadians();

  // The principal point is the image centre: 640 x 480 gives cx 320 and cy 240. The same values
  // feed the camera matrix for the transform.
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  // Each output is pre-filled with NaN, so a value the plug-in does not write is reported as null
  // rather than a stale or zero number.
  r.translation.fill(nan);
  ZEQ_UnityGetTranslation(&r.translation[0], &r.translation[1], &r.translation[2], focal, cx, cy);
  r.position.fill(nan);
  ZEQ_UnityGetTranslationInImage(&r.position[0], &r.position[1]);
  r.scale = ZEQ_UnityGetScaleInImage();
  r.scale3D.fill(nan);
  ZEQ_UnityGetScale3D(&r.scale3D[0], &r.scale3D[1], &r.scale3D[2]);

  // A row-major 3 x 3 pinhole matrix, [f 0 cx; 0 f cy; 0 0 1], built from --focal.
  float camera[9] = {focal, 0.0f, cx, 0.0f, focal, cy, 0.0f, 0.0f, 1.0f};
  r.transform.fill(nan);
  ZEQ_UnityGetTransform(r.transform.data(), camera, nullptr);
  // hasTransform ends true only when all 16 entries came back finite.
  r.hasTransform = true;
  for (float v : r.transform) r.hasTransform = r.hasTransform && std::isfinite(v);

  // Sized to the plug-in's count. A fetch result of zero or less empties the vector, which the
  // writers and the bars treat as no expressions.
  r.expressions.assign(static_cast<size_t>(std::max(0, ZEQ_UnityGetExpressionCount())), nan);
  const int count = ZEQ_UnityGetExpressions(r.expressions.data(), static_cast<int>(r.expressions.size()));
  if (count <= 0) r.expressions.clear();
  // Eyes count as present only when the call reports all 10 values written.
  r.hasEyes = ZEQ_UnityGetEyes(r.eyes.data()) == static_cast<int>(r.eyes.size());

  r.faces.clear();
  const int faces = ZEQ_UnityGetFaceCount();
  for (int i = 0; i < faces; ++i) {
    ZeqFace face;
    // The struct size is passed in and compared on return; a face whose call does not return
    // exactly sizeof(ZeqFace) is left out.
    if (ZEQ_UnityGetFace(i, &face, static_cast<int>(sizeof face)) != static_cast<int>(sizeof face)) continue;
    FrameRecord::Face f;
    f.id = face.id;
    std::copy(std::begin(face.points), std::end(face.points), f.points.begin());
    f.pitch = face.pitch;
    f.yaw = face.yaw;
    f.roll = face.roll;
    r.faces.push_back(f);
  }
}

// A few expression values as labelled bars in the top-right corner.
void drawExpressionBars(cv::Mat& rgba, const FrameRecord& r) {
  // Bars follow the order of the wanted list, and each is drawn only if the plug-in has that name.
  // They stack downward 16 pixels apart from y 10, with labels 140 pixels left of the bar.
  if (r.expressions.empty()) return;
  const std::vector<std::string>& names = expressionNames();
  const int width = 120, height = 12, x = rgba.cols - width - 10;
  int y = 10;
  for (const char* wanted : {"jawOpen", "eyeBlinkLeft", "eyeBlinkRight", "mouthSmileLeft", "mouthSmileRight",
                             "browInnerUp", "mouthPucker"}) {
    for (size_t i = 0; i < names.size() && i < r.expressions.size(); ++i) {
      if (names[i] != wanted) continue;
      // Values are clamped to 0..1 and non-finite ones drawn as 0, so the filled width never
      // exceeds the 120-pixel bar.
      const float v = std::isfinite(r.expressions[i]) ? std::min(1.f, std::max(0.f, r.expressions[i])) : 0.f;
      cv::rectangle(rgba, cv::Rect(x, y, width, height), cv::Scalar(40, 40, 40, 255), cv::FILLED);
      cv::rectangle(rgba, cv::Rect(x, y, static_cast<int>(v * width), height), cv::Scalar(0, 200, 255, 255),
                    cv::FILLED);
      cv::putText(rgba, names[i], cv::Point(x - 140, y + height - 2), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                  cv::Scalar(255, 255, 255, 255), 1, cv::LINE_AA);
      y += height + 4;
    }
  }
}

// For frames from the plug-in's capture loop, only tracked or not is shown. File frames map the
// tracker's search codes to text, and unknown codes show their number.
std::string statusText(int status, bool fromCamera) {
  if (status > 0) return "tracked";
  if (fromCamera) return "not tracked";
  switch (status) {
    case 0: return "lost";
    case -50: return "searching: no face";
    case -51: return "searching: face not placed";
    default: return "status " + std::to_string(status);
  }
}

// The plug-in's overlay expects the picture bottom-up (as a texture read back
// from the GPU): flip our top-down frame around it so the drawing lands on the face.
void drawOverlay(cv::Mat& rgba, const FrameRecord& r, float fps, bool fromCamera) {
  // Flipping twice leaves the frame upright, with the plug-in's drawing placed on it.
  ZEQ_UnityFlipImage(rgba.data, rgba.cols, rgba.rows, 0);
  ZEQ_UnityShowResults(rgba.data, rgba.cols, rgba.rows, fps);
  ZEQ_UnityFlipImage(rgba.data, rgba.cols, rgba.rows, 0);

  // Frame index and status along the bottom edge, also on frames the plug-in
  // leaves blank (searching).
  const std::string text = "frame " + std::to_string(r.index) + "  " + statusText(r.status, fromCamera);
  const cv::Point origin(8, rgba.rows - 8);
  // A thick black pass under a thin coloured one keeps the text readable on any background.
  cv::putText(rgba, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0, 255), 3, cv::LINE_AA);
  cv::putText(rgba, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 0, 255), 1, cv::LINE_AA);
}

// .avi gets Motion JPEG; every other extension, .mp4 included, gets the MPEG-4 fourcc.
int fourccFor(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext == ".avi") return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
}

std::string describeInput(const Options& o, const FrameFeeder& f) {
  char buf[256];
  const std::string name = o.camera >= 0       ? "camera " + std::to_string(o.camera)
                           : !o.replay.empty() ? o.replay + " (replayed by the plug-in)"
                                               : o.input;
  // A frame count of zero or less leaves the count out, as for a camera.
  if (f.frameCount() > 0)
    std::snprintf(buf, sizeof buf, "%d x %d, %ld frames at %.4g fps", f.width(), f.height(), f.frameCount(), f.fps());
  else
    std::snprintf(buf, sizeof buf, "%d x %d at %.4g fps", f.width(), f.height(), f.fps());
  return name + " (" + buf + ")";
}

int run(const Options& options) {
  // The input first: a wrong path is the likeliest mistake.
  FrameFeeder feeder;
  std::string error;
  // Only --input is opened before the plug-in starts. Camera and replay go through the plug-in, so
  // they are opened after init.
  if (!options.input.empty()) {
    const int code = feeder.openFile(options.input, error);
    if (code != kExitOk) return fail(code, error);
  }

  const std::string models = withoutTrailingSeparators(options.models);
  std::error_code ec;
  // Checking the directory and both required files here gives a clear message before the plug-in
  // is asked to load them.
  if (!fs::is_directory(models, ec)) {
    return fail(kExitModels, "model directory not found: " + models +
                                 " (give the directory holding zeqTracker.model and face.xml with --models)");
  }
  for (const char* file : {"zeqTracker.model", "face.xml"}) {
    if (!fs::is_regular_file(models + "/" + file, ec))
      return fail(kExitModels, "model directory " + models + " has no " + file +
                                   " (give a model directory with --models)");
  }

  // The settings go to the plug-in before the init code is examined: max faces only after a
  // successful init, the search settings in every case. Every failure path from here on releases
  // the tracker before returning.
  const int init = ZEQ_UnityTrackerInit(models.c_str(), nullptr, nullptr);
  if (init == 0 && ZEQ_UnitySetMaxFaces(static_cast<int>(options.maxFaces)) != 0) {
    ZEQ_UnityTrackerRelease();
    return fail(kExitUsage, "the plug-in refused --max-faces " + std::to_string(options.maxFaces));
  }
  if (ZEQ_UnitySetSearch(static_cast<int>(options.minFace), options.searchOptions) != 0) {
    ZEQ_UnityTrackerRelease();
    return fail(kExitUsage, "the plug-in refused --min-face " + std::to_string(options.minFace));
  }
  // Known init codes are -1 for the tracker model and -2 for the face detector; any other non-zero
  // code is reported as a number.
  if (init != 0) {
    ZEQ_UnityTrackerRelease();
    if (init == -1) return fail(kExitModels, "cannot load the tracker model " + models + "/zeqTracker.model");
    if (init == -2) return fail(kExitModels, "cannot load the face detector " + models + "/face.xml");
    return fail(kExitModels, "the plug-in refused the model directory " + models + " (code " +
                                 std::to_string(init) + ")");
  }

  if (options.camera >= 0 || !options.replay.empty()) {
    const int code = options.camera >= 0 ? feeder.openCamera(options.camera, error)
                                         : feeder.openReplay(options.replay, error);
    if (code != kExitOk) {
      ZEQ_UnityTrackerRelease();
      return fail(code, error);
    }
  }

  cv::VideoWriter video;
  if (!options.output.empty()) {
    const fs::path out(options.output);
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    // The video takes the feeder's width, height and fps. Frames of another size are resized to it
    // in the loop.
    if (!video.open(options.output, fourccFor(options.output), feeder.fps(), cv::Size(feeder.width(), feeder.height())) ||
        !video.isOpened()) {
      ZEQ_UnityTrackerRelease();
      return fail(kExitOutput, "cannot write video " + options.output +
                                   " (use .mp4 or .avi in a writable folder)");
    }
  }
  ResultsWriter results;
  // Names go in before open because open writes the CSV header from them.
  results.setExpressionNames(expressionNames());
  if (!options.results.empty() && !results.open(options.results, error)) {
    ZEQ_UnityTrackerRelease();
    return fail(kExitOutput, error);
  }

  if (!options.quiet) {
    std::printf("zeq-track: %s\n  models %s\n", describeInput(options, feeder).c_str(), models.c_str());
    std::fflush(stdout);
  }

  // The handlers are installed only now, so an interrupt during setup ends the process at once.
  // One during tracking lets the loop stop and the files be closed.
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);

  long expected = feeder.frameCount();
  // The progress total is the frame count capped by --max-frames: 300 frames with --max-frames 100
  // gives 100, and a negative (unknown) count with a limit uses the limit.
  if (options.maxFrames > 0 && (expected < 0 || expected > options.maxFrames)) expected = options.maxFrames;
  Progress progress(expected, !options.quiet);
  RunStats stats;
  // Frames of the plug-in's capture loop are tracked inside its poll.
  const bool fromCamera = feeder.kind() == FrameFeeder::Kind::Camera || feeder.kind() == FrameFeeder::Kind::Replay;
  const auto start = std::chrono::steady_clock::now();
  auto previous = start;
  double overlayFps = 0.0;
  bool writeFailed = false;

  cv::Mat rgba;
  cv::Mat bgr;
  FrameRecord record;
  long index = 0;
  // The loop ends on an interrupt, at --max-frames, when the feeder has no more frames, or when a
  // results line cannot be written.
  while (!g_stop && (options.maxFrames < 0 || index < options.maxFrames)) {
    int status = 0;
    double ms = 0.0;
    if (!feeder.next(rgba, status, ms)) break;

    // Each frame gets a fresh record, so nothing from the previous frame carries over where the
    // plug-in leaves outputs unwritten.
    record = FrameRecord();
    record.index = index;
    record.status = status;
    record.milliseconds = ms;
    readResults(record, rgba.cols, rgba.rows, options.focal);

    if (video.isOpened()) {
      drawOverlay(rgba, record, static_cast<float>(overlayFps), fromCamera);
      if (options.overlayExpressions) drawExpressionBars(rgba, record);
      // The drawing is done in RGBA, but the writer is given BGR, so the alpha channel is dropped
      // here.
      cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
      // Images of a folder (or camera frames) may differ in size; the video keeps the first size.
      if (bgr.cols != feeder.width() || bgr.rows != feeder.height())
        cv::resize(bgr, bgr, cv::Size(feeder.width(), feeder.height()));
      video.write(bgr);
    }
    if (results.isOpen() && !results.write(record)) {
      writeFailed = true;
      break;
    }

    stats.add(record);
    ++index;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - previous).count();
    previous = now;
    // Smooths the frames per second for the overlay: with 30 fps so far and a 0.05 s frame, 0.9 ×
    // 30 + 0.1 / 0.05 = 29. The first measured frame sets the value directly.
    if (seconds > 0.0) overlayFps = overlayFps > 0.0 ? 0.9 * overlayFps + 0.1 / seconds : 1.0 / seconds;
    progress.update(stats.frames(), stats.tracked());
  }
  progress.finish(stats.frames(), stats.tracked());
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The shutdown order is feeder, video, results, then the plug-in. A failed results close also
  // counts as a write failure.
  const std::string feederError = feeder.error();
  feeder.close();
  video.release();
  if (!results.close()) writeFailed = true;
  ZEQ_UnityTrackerRelease();

  if (!options.quiet) {
    const char* timeLabel = fromCamera ? "plug-in poll: grab, tracking and conversion" : "tracker update";
    std::printf("%s", stats.summary(wallSeconds, timeLabel).c_str());
    if (feeder.skipped() > 0) std::printf("  skipped           %ld unreadable image(s)\n", feeder.skipped());
    if (!options.output.empty()) std::printf("  video             %s\n", options.output.c_str());
    if (!options.results.empty()) std::printf("  results           %s\n", options.results.c_str());
    std::fflush(stdout);
  }
  // Precedence of exit codes: a results write failure first, then a feeder error (the camera code
  // for camera and replay, the input code otherwise), then a run with no frames read.
  if (writeFailed) return fail(kExitOutput, "cannot write results file " + options.results);
  if (!feederError.empty()) return fail(fromCamera ? kExitCamera : kExitInput, feederError);
  if (stats.frames() == 0) return fail(kExitInput, "no frame could be read");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenCV's own warnings (back ends that decline a file, a missing camera)
  // would bury the tool's messages.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

  Options options;
  std::string error;
  // Help is honoured only after parsing succeeds, so a bad argument next to --help still exits
  // with code 2.
  if (!parseOptions(argc, argv, options, error)) return fail(kExitUsage, error);
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return kExitOk;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    // The plug-in is released on an exception too; run's own exit paths release it themselves.
    ZEQ_UnityTrackerRelease();
    return fail(kExitFailure, std::string("unexpected failure: ") + e.what());
  }
}

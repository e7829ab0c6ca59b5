/*
 * Runs video clips, or photos and clips with their faces painted out, through the tracker plug-in,
 * which is loaded with dlopen and driven through its C entry points as a host would drive it. It
 * prints per-clip tracking statistics. evaluateVideo can first measure the clip at full size
 * (measureClip). It then starts the plug-in again and feeds every frame, shrunk by shrinkInto or
 * painted flat during a cover span, timing each update and deriving losses, re-detections,
 * confidence and jitter. Totals go into a caller-owned VideoStats. evaluateFaceFree paints over
 * every annotated or detected face, or each face an in-process Tracker holds in a clip, and counts
 * how often the plug-in still reports one. Within evaluateVideo each pass calls start before its
 * frames and release after them, so no tracking state crosses from the measuring pass into the
 * scored one.
 */
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "../zeq-train/Landmarks.h"
#include "Eval.h"
#include "engine/detection/FaceSearch.h"
#include "tracker/Tracker.h"

namespace zeq {
namespace eval {

namespace {

// The plug-in's C interface, bound at run time the way a host binds it.
struct Plugin {
  // Library handle owned by this Plugin: the destructor closes it, after which every function
  // pointer below is dangling.
  void* handle = nullptr;
  // Takes the model folder and two pointers that start passes as null; start treats any non-zero
  // result as failure.
  int (*init)(const char*, const void*, const void*) = nullptr;
  // Takes a tightly packed RGBA buffer with its width and height; callers here treat a result
  // above zero as a tracked face and zero as a detection dropped in its first frame.
  int (*update)(unsigned char*, int, int) = nullptr;
  void (*release)() = nullptr;
  // Fills 60 floats: 30 landmarks as x,y pairs in frame pixels.
  int (*points)(float*) = nullptr;
  // Fills 30 floats, one per landmark; evaluateVideo averages them.
  int (*confidence)(float*) = nullptr;
  // Called with 0 after a tracked update; the result is multiplied by 1000 and reported as
  // processor milliseconds.
  double (*workTime)(int) = nullptr;
  // Stays null when the symbol is missing; start calls it only when a search is requested, and
  // fails with a message otherwise.
  int (*setSearch)(int, int) = nullptr;  // absent from libraries before the extended search

  // RTLD_NOW resolves every undefined symbol at load, so a broken library fails here rather than
  // at its first call. RTLD_LOCAL keeps its symbols out of later lookups. Every required name is
  // tried even after one fails, so one run lists all missing entry points.
  bool open(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::printf("cannot load %s: %s\n", path.c_str(), dlerror());
      return false;
    }
    bool ok = true;
    // A generic lambda, so one helper casts dlsym's void* to each member's own function-pointer
    // type.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) {
        std::printf("%s lacks %s\n", path.c_str(), name);
        ok = false;
      }
    };
    bind(init, "ZEQ_UnityTrackerInit");
    bind(update, "ZEQ_UnityTrackerUpdate");
    bind(release, "ZEQ_UnityTrackerRelease");
    bind(points, "ZEQ_UnityGetPoints");
    bind(confidence, "ZEQ_UnityGetConfidence");
    bind(workTime, "ZEQ_UnityWorkTime");
    // Bound without the check: its absence is reported only when a search is asked for.
    setSearch = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "ZEQ_UnitySetSearch"));
    return ok;
  }
  ~Plugin() {
    if (handle) dlclose(handle);
  }
};

// NaN for an empty list, so the summary prints nan for a clip with no tracked frames instead of
// dividing by zero.
double meanOf(const std::vector<double>& v) {
  return v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}
// Takes its argument by value so the sort leaves the caller's vector alone; for an even count this
// gives the upper middle, e.g. {1,2,3,4} gives 3.
double medianOf(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Initialises the plug-in and applies the search settings; false with a message.
bool start(Plugin& plugin, const VideoOptions& opt) {
  const int initResult = plugin.init(opt.modelDir.c_str(), nullptr, nullptr);
  if (initResult != 0) {
    std::printf("ZEQ_UnityTrackerInit(%s) returned %d\n", opt.modelDir.c_str(), initResult);
    return false;
  }
  if (opt.minFace >= 0) {
    if (!plugin.setSearch) {
      std::printf("%s has no ZEQ_UnitySetSearch\n", opt.plugin.c_str());
      return false;
    }
    if (plugin.setSearch(opt.minFace, opt.searchOptions) != 0) {
      std::printf("ZEQ_UnitySetSearch(%d, %d) refused\n", opt.minFace, opt.searchOptions);
      return false;
    }
  }
  return true;
}

// The shrink that puts the clip's face at eyesApart pixels between the outer
// eye corners, centred in 640 x 480: the median eye-corner distance and face
// centre over the clip's first 100 tracked frames at full size.
bool measureClip(Plugin& plugin, const VideoOptions& opt, double& scale, cv::Point2d& centre) {
  cv::VideoCapture video(opt.video);
  cv::Mat frame, rgba;
  std::vector<double> iods, xs, ys;
  // Room for the 30 x,y pairs that points writes.
  std::vector<float> pts(60);
  for (int n = 0; iods.size() < 100 && n < 600 && video.read(frame); ++n) {
    cv::cvtColor(frame, rgba, cv::COLOR_BGR2RGBA);
    if (plugin.update(rgba.data, rgba.cols, rgba.rows) <= 0) continue;
    plugin.points(pts.data());
    // Distance between landmarks 14 and 20: x at 28 and 40, y at 29 and 41.
    iods.push_back(std::hypot(pts[28] - pts[40], pts[29] - pts[41]));
    double x = 0, y = 0;
    // The face centre is the plain mean of all 30 landmarks.
    for (int i = 0; i < 30; ++i) {
      x += pts[2 * i] / 30.0;
      y += pts[2 * i + 1] / 30.0;
    }
    xs.push_back(x);
    ys.push_back(y);
  }
  // Leaves the plug-in released, so evaluateVideo must call start again before the scored pass.
  plugin.release();
  if (iods.empty()) return false;
  // nth_element only places the middle element, which is enough for a median and cheaper than a
  // full sort; it picks the same upper middle as medianOf.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  scale = opt.eyesApart / median(iods);
  centre = cv::Point2d(median(xs), median(ys));
  // Only shrinking is allowed: a scale of 1 or more means the face is already that small. A zero
  // median gives infinity, which fails the second test.
  return scale > 0 && scale < 1;
}

// The frame shrunk, its face centred in 640 x 480, on a canvas of fixed
// grey noise: a flat fill would take most of the histogram the detector
// equalises and wash the small face out, and repeated edges would add stripes
// no camera sees.
void shrinkInto(const cv::Mat& frame, double scale, const cv::Point2d& centre, cv::Mat& out) {
  cv::Mat small;
  cv::resize(frame, small, cv::Size(), scale, scale, cv::INTER_AREA);
  out.create(480, 640, frame.type());
  cv::RNG rng(480640);
  rng.fill(out, cv::RNG::NORMAL, cv::Scalar::all(110), cv::Scalar::all(30));
  const cv::Point shift(cvRound(320 - centre.x * scale), cvRound(240 - centre.y * scale));
  const cv::Rect target = cv::Rect(shift, small.size()) & cv::Rect(0, 0, 640, 480);
  if (!target.empty()) small(target - shift).copyTo(out(target));
}

}  // namespace

// Returns 1 on a setup failure (library, init, search or video), which stops a folder run. It
// returns 0 otherwise, including for a clip it cannot shrink, which then adds nothing to stats.
int evaluateVideo(const VideoOptions& opt, VideoStats* stats) {
  Plugin plugin;
  if (!plugin.open(opt.plugin)) return 1;
  double shrink = 0;
  cv::Point2d faceCentre;
  // With eyesApart set, the clip is read twice: once at full size to measure the face, then shrunk
  // for scoring.
  if (opt.eyesApart > 0) {
    if (!start(plugin, opt)) return 1;
    if (!measureClip(plugin, opt, shrink, faceCentre)) {
      std::printf("%s: no face at full size to shrink to %.0f px, or already smaller\n", opt.video.c_str(),
                  opt.eyesApart);
      return 0;
    }
  }
  // Re-initialises the plug-in after measureClip released it, so scoring starts without any
  // earlier tracking state.
  if (!start(plugin, opt)) return 1;
  cv::VideoCapture video(opt.video);
  if (!video.isOpened()) {
    std::printf("cannot open %s\n", opt.video.c_str());
    return 1;
  }
  if (!opt.drawDir.empty()) std::filesystem::create_directories(opt.drawDir);
  // One row per frame; confidence and jitter are NaN on untracked frames.
  std::ofstream csv;
  if (!opt.csv.empty()) {
    csv.open(opt.csv);
    csv << "frame,status,ms,mean_confidence,jitter\n";
  }
  cv::Mat frame, rgba;
  cv::Size size;
  // firstTracked is the index of the first tracked frame. trackedAfter counts tracked frames from
  // it on, itself included. losses counts tracked-to-untracked steps, and redetections
  // untracked-to-tracked steps after the first.
  int frames = 0, firstTracked = -1, trackedAfter = 0, losses = 0, redetections = 0;
  int previousStatus = -1;
  bool trackedAtCover = false;
  int refound = -1;  // frames after the cover until the face was tracked again
  std::vector<double> wallMs, trackedMs, cpuMs, jitter, conf;
  std::vector<float> pts(60), prev(60), confidence(30);
  bool havePrev = false;
  while (video.read(frame)) {
    // A negative maxFrames means no limit.
    if (opt.maxFrames >= 0 && frames >= opt.maxFrames) break;
    if (shrink > 0) {
      cv::Mat shrunk;
      shrinkInto(frame, shrink, faceCentre, shrunk);
      frame = shrunk;
    }
    // With coverFrom 60 and coverFrames 10, frames 60..69 are painted after shrinking, and refound
    // counts from frame 70. trackedAtCover records whether the frame just before the cover was
    // tracked, and stays false if the clip ends first.
    const int coverEnd = opt.coverFrom + opt.coverFrames;
    if (opt.coverFrames > 0 && frames >= opt.coverFrom && frames < coverEnd) {
      if (frames == opt.coverFrom) trackedAtCover = previousStatus > 0;
      frame.setTo(cv::Scalar::all(110));
    }
    size = frame.size();
    cv::cvtColor(frame, rgba, cv::COLOR_BGR2RGBA);
    // Only the update call is timed; decoding, shrinking and colour conversion are excluded.
    const auto t0 = std::chrono::steady_clock::now();
    const int status = plugin.update(rgba.data, rgba.cols, rgba.rows);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    wallMs.push_back(ms);
    double meanConf = NAN, jit = NAN;
    if (status > 0) {
      trackedMs.push_back(ms);
      cpuMs.push_back(1000.0 * plugin.workTime(0));
      if (firstTracked < 0) firstTracked = frames;
      else if (previousStatus <= 0) ++redetections;
      plugin.points(pts.data());
      plugin.confidence(confidence.data());
      meanConf = std::accumulate(confidence.begin(), confidence.end(), 0.0) / 30.0;
      conf.push_back(meanConf);
      // Slots 14 and 20 are the outer eye corners.
      const double iod = std::hypot(pts[28] - pts[40], pts[29] - pts[41]);
      // Jitter is the mean landmark displacement between consecutive tracked frames divided by the
      // eye-corner distance, which makes it independent of face size: a 1 px mean move with a 50
      // px distance gives 0.02. havePrev is cleared on any untracked frame, so no motion is
      // measured across a gap.
      if (havePrev && iod > 0) {
        double sum = 0;
        for (int i = 0; i < 30; ++i) sum += std::hypot(pts[2 * i] - prev[2 * i], pts[2 * i + 1] - prev[2 * i + 1]);
        jit = sum / 30.0 / iod;
        jitter.push_back(jit);
      }
      prev = pts;
      havePrev = true;
    } else {
      if (previousStatus > 0) ++losses;
      havePrev = false;
    }
    // The bool adds 0 or 1; frames before the first detection are left out of both this count and
    // after.
    if (firstTracked >= 0) trackedAfter += status > 0;
    // The first tracked frame at or after the cover's end, counted from that end, so 0 means
    // tracked on the first uncovered frame. It is only taken when the face was tracked as the
    // cover began.
    if (opt.coverFrames > 0 && trackedAtCover && refound < 0 && status > 0 &&
        frames >= opt.coverFrom + opt.coverFrames)
      refound = frames - (opt.coverFrom + opt.coverFrames);
    // drawEvery is clamped to at least 1 so the modulo never divides by zero. The dot radius grows
    // with width: 640 px gives 2 and 1920 px gives 7.
    if (!opt.drawDir.empty() && frames % std::max(1, opt.drawEvery) == 0) {
      cv::Mat img = frame.clone();
      if (status > 0)
        for (int i = 0; i < 30; ++i)
          cv::circle(img, cv::Point2f(pts[2 * i], pts[2 * i + 1]), std::max(2, img.cols / 250), cv::Scalar(0, 0, 255),
                     cv::FILLED, cv::LINE_AA);
      char label[64];
      std::snprintf(label, sizeof label, "frame %d status %d", frames, status);
      cv::putText(img, label, cv::Point(5, 20), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 255, 255), 2);
      char name[64];
      // Files are named after the clip's stem, e.g. frame 42 of clip.mp4 becomes clip_00042.png,
      // so clips of one folder can share drawDir.
      std::snprintf(name, sizeof name, "_%05d.png", frames);
      cv::imwrite((std::filesystem::path(opt.drawDir) / (std::filesystem::path(opt.video).stem().string() + name)).string(),
                  img);
    }
    if (csv) csv << frames << ',' << status << ',' << ms << ',' << meanConf << ',' << jit << '\n';
    // Updated last, so the next frame's loss, re-detection and cover checks compare with this one.
    previousStatus = status;
    ++frames;
  }
  plugin.release();
  if (opt.coverFrames > 0)
    std::printf("%s: covered frames %d..%d; tracked when covered %s; tracked again %d frames after the cover\n",
                opt.video.c_str(), opt.coverFrom, opt.coverFrom + opt.coverFrames - 1, trackedAtCover ? "yes" : "no",
                refound);
  // Zero when nothing was ever tracked; the percentage then prints as 0 rather than dividing by
  // zero.
  const int after = firstTracked < 0 ? 0 : frames - firstTracked;
  std::printf("%s: %d frames %dx%d; first tracked frame %d; tracked %d of %d frames after it (%.1f %%); losses %d, "
              "re-detections %d; time per frame mean %.2f ms (tracked frames %.2f ms wall, %.2f ms processor); "
              "mean confidence %.3f; jitter (mean point motion between tracked frames / eye-corner distance) mean "
              "%.4f median %.4f\n",
              opt.video.c_str(), frames, size.width, size.height, firstTracked, trackedAfter, after,
              after ? 100.0 * trackedAfter / after : 0.0, losses, redetections, meanOf(wallMs), meanOf(trackedMs),
              meanOf(cpuMs), meanOf(conf), meanOf(jitter), medianOf(jitter));
  if (stats) {
    stats->frames += frames;
    stats->afterFirst += after;
    stats->trackedAfter += trackedAfter;
    stats->losses += losses;
    stats->redetections += redetections;
    stats->msSum += std::accumulate(wallMs.begin(), wallMs.end(), 0.0);
    stats->jitterSum += std::accumulate(jitter.begin(), jitter.end(), 0.0);
    stats->jitterCount += static_cast<int>(jitter.size());
    ++stats->clips;
    // covered counts clips tracked when the cover began; refound is the subset tracked again
    // before the clip ended.
    if (trackedAtCover) {
      ++stats->covered;
      if (refound >= 0) {
        ++stats->refound;
        stats->refoundFramesSum += refound;
        stats->refoundLatest = std::max(stats->refoundLatest, refound);
      }
    }
    if (firstTracked >= 0) {
      ++stats->found;
      stats->foundWithin30 += firstTracked < 30;
      stats->latestFirst = std::max(stats->latestFirst, firstTracked);
    }
  }
  return 0;
}

namespace {

// The clips' backgrounds: every frame where a tracker of our own holds the
// face, with the face and a margin of 0.6 of its side on each side painted
// flat; the frames where it holds none are left out.
int faceFreeBorders(Plugin& plugin, const VideoOptions& opt, const std::vector<std::string>& clips,
                    const FaceDetector& detector) {
  int frames = 0, tracked = 0, starts = 0, refused = 0;
  for (const std::string& clip : clips) {
    Tracker finder;
    if (finder.initialise(opt.modelDir.c_str()) != 0) return 1;
    finder.setDetector(detector);
    cv::VideoCapture video(clip);
    cv::Mat frame, grey, rgba;
    int previous = 0;
    while (video.read(frame)) {
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      if (finder.track(grey) != status::kTracked) continue;
      const cv::Rect face = finder.faceBox();
      const int m = cvRound(0.6 * std::max(face.width, face.height));
      const cv::Rect grown =
          cv::Rect(face.x - m, face.y - m, face.width + 2 * m, face.height + 2 * m) & cv::Rect(cv::Point(), frame.size());
      if (!grown.empty()) frame(grown).setTo(cv::mean(frame(grown)));
      cv::cvtColor(frame, rgba, cv::COLOR_BGR2RGBA);
      const int status = plugin.update(rgba.data, rgba.cols, rgba.rows);
      ++frames;
      tracked += status > 0;
      starts += status > 0 && previous <= 0;
      refused += status == 0;
      previous = status;
    }
  }
  std::printf("clip backgrounds: %d face-free frames from %zu clips; tracked %d (%.2f per 1,000), starts %d "
              "(%.2f per 1,000); detections dropped by the confidence in their first frame %d (%.2f per 1,000)\n",
              frames, clips.size(), tracked, frames ? 1000.0 * tracked / frames : 0.0, starts,
              frames ? 1000.0 * starts / frames : 0.0, refused, frames ? 1000.0 * refused / frames : 0.0);
  return 0;
}

}  // namespace

// Returns 1 when the plug-in, its start or face.xml fails; the profile cascade is optional and
// skipped when empty. If the folder holds any .mp4 or .avi clip, its photos are ignored and the
// clips' backgrounds are scored instead.
int evaluateFaceFree(const VideoOptions& opt, const std::string& imageDir) {
  Plugin plugin;
  if (!plugin.open(opt.plugin) || !start(plugin, opt)) return 1;
  FaceDetector detector;
  if (!detector.load(opt.modelDir + "/face.xml")) {
    std::printf("cannot load %s/face.xml\n", opt.modelDir.c_str());
    return 1;
  }
  FaceDetector profile;
  profile.load(opt.modelDir + "/profile.xml");
  // Every face a thorough whole-frame search finds (fine scales down to 20
  // pixels, few neighbours, turned frames, both profiles) is painted over, as
  // well as the annotated one.
  const auto detectAll = [&detector, &profile](const cv::Mat& grey, std::vector<cv::Rect>& regions) {
    cv::Mat eq, looked;
    cv::equalizeHist(grey, eq);
    std::vector<cv::Rect> boxes;
    const cv::Size smallest(20, 20);
    detector.detect(eq, boxes, 1.1, 2, smallest);
    regions.insert(regions.end(), boxes.begin(), boxes.end());
    const cv::Point2f centre(0.5f * (eq.cols - 1), 0.5f * (eq.rows - 1));
    for (float angle : {FaceSearch::kRollAngle, -FaceSearch::kRollAngle}) {
      cv::warpAffine(eq, looked, cv::getRotationMatrix2D(centre, angle, 1.0), eq.size());
      detector.detect(looked, boxes, 1.1, 2, smallest);
      for (const cv::Rect& b : boxes) {
        FoundFace f;
        f.box = b;
        f.angle = angle;
        f.centre = centre;
        regions.push_back(f.frameBox());
      }
    }
    if (profile.empty()) return;
    profile.detect(eq, boxes, 1.1, 2, smallest);
    regions.insert(regions.end(), boxes.begin(), boxes.end());
    cv::flip(eq, looked, 1);
    profile.detect(looked, boxes, 1.1, 2, smallest);
    for (cv::Rect b : boxes) {
      b.x = eq.cols - b.x - b.width;
      regions.push_back(b);
    }
  };
  std::vector<std::string> files, clips;
  for (const auto& entry : std::filesystem::directory_iterator(imageDir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".jpg" || ext == ".png" || ext == ".jpeg") files.push_back(entry.path().string());
    if (ext == ".mp4" || ext == ".avi") clips.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::sort(clips.begin(), clips.end());
  if (!clips.empty()) return faceFreeBorders(plugin, opt, clips, detector);
  // Each photo is fed this many times in a row, so a detection has frames in which to start
  // tracking.
  constexpr int kHold = 10;
  int frames = 0, tracked = 0, starts = 0, previous = 0, refused = 0;
  cv::Mat rgba;
  for (const std::string& file : files) {
    cv::Mat colour = cv::imread(file, cv::IMREAD_COLOR);
    if (colour.empty()) continue;
    // Each photo is fitted, aspect kept, into the top-left of a grey 640 x 480 canvas: 1280 x 720
    // gets min(0.5, 0.667) = 0.5 and becomes 640 x 360.
    const double fit = std::min(640.0 / colour.cols, 480.0 / colour.rows);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(110));
    cv::Mat resized;
    cv::resize(colour, resized, cv::Size(), fit, fit, fit < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    resized.copyTo(frame(cv::Rect(0, 0, resized.cols, resized.rows)));
    std::vector<cv::Rect> regions;
    std::vector<cv::Point2f> points;
    std::filesystem::path pts(file);
    pts.replace_extension(".pts");
    // The annotated landmarks, scaled by the same fit, contribute their bounding box; a photo
    // without a .pts file relies on the detectors alone.
    if (train::readPts(pts.string(), points) && !points.empty()) {
      for (cv::Point2f& p : points) p *= static_cast<float>(fit);
      regions.push_back(cv::boundingRect(points));
    }
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    detectAll(grey, regions);
    for (const cv::Rect& r : regions) {
      // The face and a margin around it (the hair, the chin), painted flat.
      const int m = std::max(r.width, r.height) / 3;
      const cv::Rect grown = cv::Rect(r.x - m, r.y - m, r.width + 2 * m, r.height + 2 * m) & cv::Rect(0, 0, 640, 480);
      if (!grown.empty()) frame(grown).setTo(cv::mean(frame(grown)));
    }
    cv::cvtColor(frame, rgba, cv::COLOR_BGR2RGBA);
    // The plug-in is not restarted between photos, and previous carries over too, so a face held
    // from the previous photo does not count as a new start.
    for (int k = 0; k < kHold; ++k) {
      const int status = plugin.update(rgba.data, rgba.cols, rgba.rows);
      ++frames;
      tracked += status > 0;
      starts += status > 0 && previous <= 0;
      refused += status == 0;  // a detection placed on and dropped by the confidence in the same frame
      previous = status;
    }
  }
  plugin.release();
  std::printf("face-free frames: %d (%zu photos held %d frames each); tracked %d (%.2f per 1,000), starts %d "
              "(%.2f per 1,000); detections dropped by the confidence in their first frame %d (%.2f per 1,000)\n",
              frames, files.size(), kHold, tracked, frames ? 1000.0 * tracked / frames : 0.0, starts,
              frames ? 1000.0 * starts / frames : 0.0, refused, frames ? 1000.0 * refused / frames : 0.0);
  return 0;
}

}  // namespace eval
}  // namespace zeq

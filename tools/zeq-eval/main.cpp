// zeq-eval: scores a tracker model on annotated photos, or runs a clip through
// the plug-in's C interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

#include <opencv2/core.hpp>

#include "Eval.h"

namespace {

// Only prints the help text; main chooses the exit code.
void usage() {
  std::printf(
      "usage: zeq-eval --model DIR --images DIR [--split validation|tune|fit] [--csv FILE] [--draw DIR]\n"
      "                [--updates N] [--no-smoothing] [--no-extras] [--limit N] [--cascade FILE]\n"
      "                [--max-faces N] [--iris FILE] [--min-face N] [--search rolled,turned]\n"
      "       zeq-eval --model DIR --video FILE|DIR [--plugin FILE] [--csv FILE] [--max-frames N]\n"
      "                [--draw DIR] [--draw-every N] [--min-face N] [--search rolled,turned]\n"
      "                [--eyes-apart D] [--cover K [--cover-from F]]\n"
      "       zeq-eval --model DIR --face-free IMAGEDIR [--plugin FILE] [--min-face N] [--search LIST]\n"
      "  Photos: the plug-in's detector (DIR/face.xml unless --cascade) at its fixed parameters,\n"
      "  the detection that matches the annotated face, the facade's placement, then N engine\n"
      "  updates (default 3) on the same photo. --split picks the trainer's split of a human-\n"
      "  annotated folder. --draw writes each photo with the truth (green) and the fit (red).\n"
      "  Unless --no-extras, each detected photo is also tracked with synthetic occluders (the\n"
      "  confidence's AUC for covered landmarks), with its lower half covered, and mirrored\n"
      "  (mirror test of the head angles); the roll is compared with the eye line. --max-faces N\n"
      "  (2..8) also counts the photos whose annotated face is among the faces tracked when up to\n"
      "  N are tracked at once, against one. With iris centre labels (--iris, default the image\n"
      "  folder's name + \"_iris.csv\"), the eye centres' error in eye widths, for the contour\n"
      "  centres and the model's eye stages, and how the two eyes' horizontal offsets agree.\n"
      "  Video: every frame of the clip (or of every clip in a folder) through\n"
      "  ZEQ_UnityTrackerUpdate of the plug-in library\n"
      "  (default: ../plugin/libzeqtracker.so beside this program). --eyes-apart D shrinks every\n"
      "  frame so the outer eye corners are D pixels apart, centred in a 640 x 480 frame.\n"
      "  --cover K paints K frames flat from frame F (default 60) and counts the frames until\n"
      "  the face is tracked again.\n"
      "  --min-face and --search set the plug-in's search (ZEQ_UnitySetSearch); for photos they add\n"
      "  the extended search, up to one cycle of frames, where the default search misses.\n"
      "  Face-free: the photos of IMAGEDIR with every annotated and detected face painted over,\n"
      "  each held for 10 frames, through the plug-in: false starts per 1,000 frames. A folder of\n"
      "  clips gives their backgrounds instead: each frame with its tracked face painted over.\n");
}

}  // namespace

// One option set feeds two structures: --csv, --draw, --min-face and --search fill both the photo
// and the video options. The mode is face-free when --model and --face-free are both given.
// Otherwise exactly one of --images and --video must be present.
int main(int argc, char** argv) {
  zeq::eval::ImageOptions image;
  zeq::eval::VideoOptions video;
  std::string model, faceFree;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Exits with status 2 when a flag is the last argument. Otherwise it advances i, so the value
    // is not read as the next flag.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::printf("missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--model") model = next();
    else if (a == "--images") image.imageDir = next();
    else if (a == "--split") image.split = next();
    else if (a == "--csv") image.csv = video.csv = next();
    else if (a == "--draw") image.drawDir = video.drawDir = next();
    else if (a == "--draw-every") video.drawEvery = std::atoi(next().c_str());
    else if (a == "--updates") image.updates = std::max(1, std::atoi(next().c_str()));
    else if (a == "--no-smoothing") image.smoothing = false;
    else if (a == "--no-extras") image.extras = false;
    else if (a == "--limit") image.limit = std::atoi(next().c_str());
    else if (a == "--cascade") image.cascade = next();
    else if (a == "--iris") image.iris = next();
    else if (a == "--max-faces") image.maxFaces = std::min(8, std::max(1, std::atoi(next().c_str())));
    else if (a == "--video") video.video = next();
    else if (a == "--plugin") video.plugin = next();
    else if (a == "--max-frames") video.maxFrames = std::atoi(next().c_str());
    else if (a == "--min-face") image.minFace = video.minFace = std::atoi(next().c_str());
    else if (a == "--search") {
      // Substring matches, so "rolled,turned" gives 3, "turned" gives 2 and an unrecognised list
      // gives 0.
      const std::string v = next();
      int bits = 0;
      if (v.find("rolled") != std::string::npos) bits |= 1;
      if (v.find("turned") != std::string::npos) bits |= 2;
      image.searchOptions = video.searchOptions = bits;
      // Copies image.minFace into a still-negative video.minFace, because start applies
      // searchOptions only when minFace is not negative.
      if (video.minFace < 0) video.minFace = image.minFace;
    } else if (a == "--eyes-apart") video.eyesApart = std::atof(next().c_str());
    else if (a == "--cover") video.coverFrames = std::atoi(next().c_str());
    else if (a == "--cover-from") video.coverFrom = std::atoi(next().c_str());
    else if (a == "--face-free") faceFree = next();
    else {
      // Any unknown flag prints the help; --help exits with 0 and everything else with 2.
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  // Keeps OpenCV's own parallel loops on the calling thread.
  cv::setNumThreads(1);
  // Resolves the running program through /proc/self/exe and looks two levels up: dir/bin/zeq-eval
  // gives dir/plugin/libzeqtracker.so. If that lookup fails, ec is set, the path is empty and the
  // result is the relative plugin/libzeqtracker.so.
  const auto defaultPlugin = [&video] {
    if (!video.plugin.empty()) return;
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    video.plugin = (self.parent_path().parent_path() / "plugin" / "libzeqtracker.so").string();
  };
  // Face-free mode wins over --images and --video.
  if (!model.empty() && !faceFree.empty()) {
    video.modelDir = model;
    defaultPlugin();
    return zeq::eval::evaluateFaceFree(video, faceFree);
  }
  // The equality holds when both --images and --video are given or neither is.
  if (model.empty() || (image.imageDir.empty() == video.video.empty())) {
    usage();
    return 2;
  }
  if (!video.video.empty()) {
    video.modelDir = model;
    defaultPlugin();
    // A single file is scored without totals.
    if (!std::filesystem::is_directory(video.video)) return zeq::eval::evaluateVideo(video);
    // A folder: every clip in it, then the totals.
    std::vector<std::string> clips;
    for (const auto& entry : std::filesystem::directory_iterator(video.video)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".mp4" || ext == ".avi" || ext == ".mov" || ext == ".mkv") clips.push_back(entry.path().string());
    }
    std::sort(clips.begin(), clips.end());
    zeq::eval::VideoStats total;
    // Each clip gets its own CSV beside the named one: --csv out.csv with clip a.mp4 writes
    // out.csv.a.csv.
    const std::string csv = video.csv;
    for (const auto& clip : clips) {
      zeq::eval::VideoOptions one = video;
      one.video = clip;
      one.csv = csv.empty() ? "" : csv + "." + std::filesystem::path(clip).stem().string() + ".csv";
      // The first setup failure ends the run with 1. Clips that cannot be shrunk return 0 and are
      // passed over.
      if (zeq::eval::evaluateVideo(one, &total) != 0) return 1;
    }
    // Percentages and means are taken over the pooled counts, so longer clips weigh more; the zero
    // checks cover an empty folder.
    std::printf("all %zu clips: %d frames; tracked %d of %d frames after the first detection (%.2f %%); losses %d, "
                "re-detections %d; mean time per frame %.2f ms; mean jitter %.4f\n",
                clips.size(), total.frames, total.trackedAfter, total.afterFirst,
                total.afterFirst ? 100.0 * total.trackedAfter / total.afterFirst : 0.0, total.losses, total.redetections,
                total.frames ? total.msSum / total.frames : 0.0,
                total.jitterCount ? total.jitterSum / total.jitterCount : 0.0);
    std::printf("found in %d of %d clips, within the first 30 frames in %d; latest first tracked frame %d\n",
                total.found, total.clips, total.foundWithin30, total.latestFirst);
    if (video.coverFrames > 0)
      std::printf("covered for %d frames from frame %d: %d clips tracked then, %d tracked again, %.1f frames after "
                  "the cover on average, %d at most\n",
                  video.coverFrames, video.coverFrom, total.covered, total.refound,
                  total.refound ? static_cast<double>(total.refoundFramesSum) / total.refound : 0.0,
                  total.refoundLatest);
    return 0;
  }
  image.modelDir = model;
  return zeq::eval::evaluateImages(image);
}

#pragma once
#include <string>

namespace zeq {
namespace eval {

struct ImageOptions {
  std::string modelDir;
  std::string imageDir;
  std::string cascade;   // empty: <modelDir>/face.xml
  std::string split;     // "", "validation", "tune", "fit"
  std::string csv;
  std::string drawDir;
  int limit = -1;
  int updates = 3;
  bool smoothing = true;
  bool extras = true;    // occlusion, lower-half, mirror and roll figures
  int maxFaces = 1;      // > 1: also how often several faces' tracking holds the annotated face
  // The extended search (ZEQ_UnitySetSearch's values) for the photos the
  // default search misses; (80, 0) is the default search alone.
  int minFace = 80;
  int searchOptions = 0;
  std::string iris;      // iris centre labels; empty: <imageDir>_iris.csv when it exists
};

struct VideoOptions {
  std::string modelDir;
  std::string video;
  std::string plugin;    // path of libzeqtracker.so
  std::string csv;
  std::string drawDir;   // every drawEvery-th frame with the 30 points
  int drawEvery = 30;
  int maxFrames = -1;
  // ZEQ_UnitySetSearch's values; minFace < 0 leaves the plug-in's default.
  int minFace = -1;
  int searchOptions = 0;
  // > 0: every frame shrunk so the outer eye corners are this many pixels
  // apart, the face centred in a 640 x 480 frame (measured on the clip first).
  double eyesApart = 0;
  // > 0: from frame coverFrom on, this many frames are flat grey (the player
  // walks out of view or covers the camera); the frames until the face is
  // tracked again are reported.
  int coverFrom = 60;
  int coverFrames = 0;
};

// Scores the model on annotated photos; prints the summary, returns 0 on success.
int evaluateImages(const ImageOptions& options);
struct VideoStats {
  int frames = 0;
  int afterFirst = 0;     // frames from the first tracked one on
  int trackedAfter = 0;
  int losses = 0;
  int redetections = 0;
  double msSum = 0;       // wall time of all updates
  double jitterSum = 0;
  int jitterCount = 0;
  int clips = 0;
  int found = 0;          // clips with a tracked frame
  int foundWithin30 = 0;  // ... whose first tracked frame is among the first 30
  int latestFirst = -1;   // latest first tracked frame over the clips
  int covered = 0;        // clips tracked when the cover began
  int refound = 0;        // ... and tracked again after it
  int refoundFramesSum = 0;
  int refoundLatest = -1;
};

// Face-free frames (photos with every annotated and detected face painted
// over) through the plug-in, each held for a few frames as a still scene:
// tracked frames and starts per 1,000 frames.
int evaluateFaceFree(const VideoOptions& options, const std::string& imageDir);

// Runs a clip through the plug-in's C interface; prints the summary and adds
// the clip's figures to `stats` when given.
int evaluateVideo(const VideoOptions& options, VideoStats* stats = nullptr);

}  // namespace eval
}  // namespace zeq

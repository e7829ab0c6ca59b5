#pragma once
// The search for a face to start tracking on, spread over frames.
//
// The default search runs the frontal cascade over the whole frame (faces of at
// least 80 pixels) on every searching frame. The extended one keeps that pass
// and adds work a single frame could not afford: finer scales down to small
// faces, the frame turned by about +-22 degrees (rolled heads), a profile
// cascade on the frame and its mirror image (turned heads), and, for a while
// after a loss, a cheap thorough look around where the face was. The extra work
// is cut into jobs of a bounded number of detector windows, and each searching
// frame runs the next job of a fixed cycle, so a searching frame costs a bounded
// amount more than the default one and every kind of face is looked for within
// one cycle.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/detection/FaceDetector.h"
#include "engine/detection/SearchOptions.h"

namespace zeq {

// A face the search found.
struct FoundFace {
  // The detector's box in the frame the cascade looked at: the frame itself,
  // or the frame turned by `angle` degrees (counter-clockwise, as OpenCV's
  // getRotationMatrix2D) about `centre`.
  cv::Rect box;
  float angle = 0.f;
  cv::Point2f centre;
  // 0 from the frontal cascade; +1 or -1 from the profile cascade, the sign of
  // the head yaw (the engine's convention) the profile shows.
  int view = 0;

  // Maps a point of the searched frame into the frame.
  cv::Point2f toFrame(cv::Point2f p) const;
  // The box's centre in the frame, and an upright box of the same size about it.
  cv::Rect frameBox() const;
};

class FaceSearch {
 public:
  // The share of a searching frame the extended search may add, in
  // searchCost, against the default pass over the same frame.
  static constexpr double kExtraShare = 0.75;
  // Searching frames after a loss that look around the lost face first.
  static constexpr int kReacquireFrames = 30;
  // The roll of the turned frames, degrees.
  static constexpr float kRollAngle = 22.f;

  void setOptions(const SearchOptions& options);
  const SearchOptions& options() const { return options_; }

  // One searching frame: faces found, biggest first (empty when none). With
  // the default options exactly FaceDetector::search on the frontal cascade.
  // profile may be empty: turned faces are then not looked for. The frame's
  // job of the cycle runs when the default pass found nothing, or always with
  // wantMore (a search for further faces beside tracked ones).
  void run(FaceDetector& frontal, FaceDetector& profile, const cv::Mat& grey, std::vector<FoundFace>& found,
           bool wantMore = false);

  // The tracked face was lost in this box (frame pixels): the next searching
  // frames look there first. Ignored with the default options.
  void lost(const cv::Rect& faceBox);
  // Forgets a pending look-around (a new face is tracked, or a new session).
  void clearLost() { reacquireLeft_ = 0; }

  // Searching frames of one cycle of the extended search on frames of this
  // size: the frames a face the default pass misses may take to be found
  // (0 with the default options).
  int cycleLength(const cv::Size& frame, const FaceDetector& frontal, const FaceDetector& profile);

 private:
  enum class Look { Upright, RolledLeft, RolledRight, Profile, ProfileMirrored };
  static constexpr int kLooks = 5;
  struct Job {
    Look look = Look::Upright;
    double scaleStep = 1.1;
    int neighbours = 3;
    int minSide = 0;
    int maxSide = 0;
    bool carry = false;  // grouped with the windows of the look's previous band
    cv::Rect region;     // the part of the frame searched; empty for all of it
  };

  void plan(const cv::Size& frame, const FaceDetector& frontal, const FaceDetector& profile);
  const Job& nextJob();
  void runJob(const Job& job, FaceDetector& frontal, FaceDetector& profile, const cv::Mat& image,
              const cv::Point& offset, std::vector<FoundFace>& found);
  void reacquire(FaceDetector& frontal, FaceDetector& profile, std::vector<FoundFace>& found);

  SearchOptions options_;
  std::vector<Job> upright_;
  std::vector<Job> others_;
  cv::Size plannedFor_;
  bool plannedProfile_ = false;
  long frame_ = 0;
  int reacquireLeft_ = 0;
  cv::Rect lostBox_;

  cv::Mat equalised_;
  cv::Mat turned_;
  std::vector<cv::Rect> boxes_;
  std::array<std::vector<cv::Rect>, kLooks> carried_;
};

// The work of a cascade of this window size over an image of this size with
// the scale step and the side bounds (the scales and strides OpenCV's
// detector uses): the windows tried plus the pixels of the resized and
// integrated images. The unit of the search's budget.
double searchCost(const cv::Size& image, const cv::Size& window, double scaleStep, int minSide, int maxSide);

}  // namespace zeq

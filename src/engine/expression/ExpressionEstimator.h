#pragma once
#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/expression/ExpressionNames.h"
#include "engine/expression/OneEuroFilter.h"

namespace zeq {

// Expression coefficients in 0..1 (blink, jaw, smile, brows, gaze, ...; see
// ExpressionNames.h) of one tracked face. Each is the change of a distance
// between landmarks from the person's neutral face, measured in the head's own
// frame (the landmarks back-projected through the 3D fit, so a turned head
// does not read as an expression) and in units of the outer eye-corner
// distance; the gaze coefficients are the change of each pupil's offset in its
// eye, read from the eye's gaze in the head frame. The neutral face starts as the model's reference face, is learnt
// from confident near-frontal frames while the face is tracked, and can be set
// explicitly; the values are smoothed by a one-euro filter per coefficient.
class ExpressionEstimator {
 public:
  static constexpr int kCount = expression::kCount;
  using Values = std::array<float, kCount>;

  // Distances the coefficients are made of (normalised by the outer
  // eye-corner distance; eye openness by the eye's width).
  enum Measure : int {
    kOpenRight, kOpenLeft,              // lid gap over eye width
    kLowerLidRight, kLowerLidLeft,      // lower lid below the eye-corner line
    kLipGap,                            // inner lips apart
    kJawDrop,                           // chin below the nose base
    kChinShift, kMouthShift,            // towards the person's left of the midline
    kMouthWidth,
    kCornerUpRight, kCornerUpLeft,      // mouth corner above the nose base (negative at rest)
    kCornerOutRight, kCornerOutLeft,    // mouth corner out from the midline
    kUpperLipRight, kUpperLipLeft,      // upper lip above the nose base
    kLowerLipRight, kLowerLipLeft,      // lower lip below the nose base, less the jaw's drop
    kBrowRight, kBrowLeft,              // brow above the eye-corner line
    kBrowInner,
    kBrowOuterRight, kBrowOuterLeft,
    // Pupil offset from the eye sphere's front over its radius (the tangent of
    // the gaze angle in the head frame): towards the nose, and downwards.
    // Not finite when the frame has no gaze.
    kGazeInRight, kGazeInLeft,
    kGazeDownRight, kGazeDownLeft,
    kMeasureCount
  };
  using Measures = std::array<float, kMeasureCount>;

  struct Settings {
    // Tracked frames per second the filter assumes (updates carry no time).
    float frameRate = 30.f;
    OneEuroFilter::Settings filter{1.5f, 3.0f, 1.0f};
    // Frames the neutral face takes to follow the person at first (the
    // default face may be far from theirs), then once it has learnt them.
    float fastFrames = 10.f;
    float slowFrames = 600.f;
    int fastPeriod = 60;
    // Largest change of a measure that teaches the neutral face once learnt,
    // so that a blink or a laugh hardly moves it.
    float neutralStep = 0.02f;
    // Frames that teach the neutral face: confident and near-frontal.
    float minConfidence = 0.5f;
    float maxAngleRadians = 0.35f;
  };

  ExpressionEstimator() : ExpressionEstimator(Settings()) {}
  explicit ExpressionEstimator(const Settings& settings);

  // Another starting neutral face than the population's: the measures of a
  // neutral 3D face (66 points, interleaved x, y, z in the model frame). False
  // (defaults kept) when it cannot be measured. Also restarts.
  bool setDefaultNeutral(const cv::Mat_<float>& neutralFace3D);
  // Forgets the person: neutral face back to the defaults, filters cleared, no values.
  void restart();
  // One tracked frame: the 66 landmarks in the head frame (interleaved x, y,
  // z), the mean confidence and the head's pitch and yaw (radians), and the
  // two eyes' gazes in the head frame (first eye: image-left, the person's
  // right; null when the frame has none). False (nothing changes) when the
  // face cannot be measured.
  bool update(const cv::Mat_<float>& face3D, float meanConfidence, float pitch, float yaw,
              const cv::Point3f* headGaze = nullptr);
  // The last measured face becomes the person's neutral; false before any.
  bool calibrateNeutral();

  // True once a frame was measured since the last restart.
  bool valid() const { return valid_; }
  // Filtered values of the last measured frame (zeros before any).
  const Values& values() const { return values_; }
  const Measures& neutral() const { return neutral_; }

  // The measures of a face (66 points, interleaved x, y, z); false when it has
  // fewer points, is not finite or its eye corners coincide. The gaze
  // measures are left not finite.
  static bool measure(const cv::Mat_<float>& face3D, Measures& out);
  // The gaze measures of the two eyes' gazes in the head frame (first eye:
  // the person's right); those of an eye that does not look forwards stay
  // not finite.
  static void measureGaze(const cv::Point3f headGaze[2], Measures& out);
  // The engine's two gazes (camera frame) turned into the head frame of a pose
  // vector, so that turning the head does not read as looking aside. False
  // without two gazes or a usable pose.
  static bool headFrameGaze(const std::vector<cv::Point3f>& cameraGaze, const cv::Mat_<float>& pose,
                            cv::Point3f out[2]);
  // The measure a mirror image of the face shows instead (Left and Right swapped).
  static int mirroredMeasure(int k) {
    switch (k) {
      case kOpenRight: return kOpenLeft;
      case kOpenLeft: return kOpenRight;
      case kLowerLidRight: return kLowerLidLeft;
      case kLowerLidLeft: return kLowerLidRight;
      case kCornerUpRight: return kCornerUpLeft;
      case kCornerUpLeft: return kCornerUpRight;
      case kCornerOutRight: return kCornerOutLeft;
      case kCornerOutLeft: return kCornerOutRight;
      case kUpperLipRight: return kUpperLipLeft;
      case kUpperLipLeft: return kUpperLipRight;
      case kLowerLipRight: return kLowerLipLeft;
      case kLowerLipLeft: return kLowerLipRight;
      case kBrowRight: return kBrowLeft;
      case kBrowLeft: return kBrowRight;
      case kBrowOuterRight: return kBrowOuterLeft;
      case kBrowOuterLeft: return kBrowOuterRight;
      case kGazeInRight: return kGazeInLeft;
      case kGazeInLeft: return kGazeInRight;
      case kGazeDownRight: return kGazeDownLeft;
      case kGazeDownLeft: return kGazeDownRight;
      default: return k;
    }
  }
  // Unfiltered coefficients of measures against a neutral face.
  static Values coefficients(const Measures& face, const Measures& neutral);

 private:
  void learnNeutral(const Measures& m);

  Settings settings_;
  Measures defaults_{};
  Measures neutral_{};
  Measures last_{};
  Values values_{};
  std::array<OneEuroFilter, kCount> filters_;
  bool valid_ = false;
  int learnt_ = 0;
};

}  // namespace zeq

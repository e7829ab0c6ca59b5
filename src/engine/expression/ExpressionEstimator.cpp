#include "engine/expression/ExpressionEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/pose/BackProjection.h"
#include "engine/tracking/LandmarkLayout.h"

namespace zeq {

namespace {

using namespace expression;
using M = ExpressionEstimator;

// Landmarks of the 66-point layout the measures read. "Right" and "Left" are
// the person's own: the image-left eye (36..41) is the person's right eye.
struct Face {
  const float* p;
  float x(int i) const { return p[3 * i]; }
  float y(int i) const { return p[3 * i + 1]; }
  float gap(int a, int b) const { return std::hypot(x(a) - x(b), y(a) - y(b)); }
  float meanY(int first, int count) const {
    float s = 0.f;
    for (int i = first; i < first + count; ++i) s += y(i);
    return s / static_cast<float>(count);
  }
};

float clamp01(float v) { return std::isfinite(v) ? std::min(1.f, std::max(0.f, v)) : 0.f; }

// Full-scale changes of the measures (units of the eye-corner distance, or
// of the neutral eye openness and mouth width where noted): a change this
// large reads as 1.
constexpr float kBlinkDrop = 0.75f;   // of the neutral openness: a closed eye
constexpr float kWideRise = 0.4f;     // of the neutral openness
constexpr float kSquintRise = 0.03f;  // lower lid rising towards the corners
constexpr float kJawOpenGap = 0.4f;   // inner lips apart, mouth wide open
constexpr float kJawShift = 0.1f;
constexpr float kMouthShiftFull = 0.1f;
constexpr float kCloseGap = 0.2f;     // jaw dropped with the lips kept together
constexpr float kSmileRise = 0.08f;
constexpr float kFrownDrop = 0.08f;
constexpr float kStretchOut = 0.14f;
constexpr float kNarrowing = 0.3f;    // of the neutral mouth width: lips pushed forward
constexpr float kFunnelGap = 0.15f;
constexpr float kUpperLipRise = 0.05f;
constexpr float kLowerLipDrop = 0.06f;
constexpr float kBrowDrop = 0.06f;
constexpr float kBrowRise = 0.06f;
// Pupil offsets over the eye sphere's radius: about 25 degrees sideways and
// 20 up or down, near the ends of a comfortable eye turn.
constexpr float kLookSideways = 0.45f;
constexpr float kLookVertical = 0.35f;

}  // namespace

// The population's neutral face: the median measures of the annotated
// training photos ("zeq-eval --split fit" prints them), left and right
// averaged, the sideways shifts zero.
constexpr ExpressionEstimator::Measures kPopulationNeutral = {
    0.3009f, 0.3009f, 0.0270f, 0.0270f, 0.0479f, 0.7389f, 0.f,      0.f,      0.6342f, -0.1984f, -0.1984f,
    0.3124f, 0.3124f, -0.1385f, -0.1385f, -0.4116f, -0.4116f, 0.2218f, 0.2218f, 0.2012f, 0.1469f,  0.1469f,
    0.f,     0.f,     0.f,      0.f};

ExpressionEstimator::ExpressionEstimator(const Settings& settings) : settings_(settings) {
  for (OneEuroFilter& f : filters_) f = OneEuroFilter(settings_.filter);
  defaults_ = kPopulationNeutral;
  restart();
}

bool ExpressionEstimator::measure(const cv::Mat_<float>& face3D, Measures& out) {
  if (face3D.total() < 3 * static_cast<std::size_t>(layout::kLandmarks)) return false;
  const cv::Mat_<float> c = face3D.isContinuous() ? face3D : face3D.clone();
  for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(layout::kLandmarks); ++i) {
    if (!std::isfinite(c(static_cast<int>(i)))) return false;
  }
  const Face f{c.ptr<float>()};
  const float d = f.gap(36, 45);
  const float widthRight = f.gap(36, 39), widthLeft = f.gap(42, 45);
  if (!(d > 0.f) || !(widthRight > 0.f) || !(widthLeft > 0.f)) return false;
  // The face's midline from the inner eye corners: they sit at about the
  // depth of the mouth corners, so an error of the fitted depth moves them alike.
  const float noseX = 0.5f * (f.x(39) + f.x(42));
  const float noseBase = f.y(33);
  const float cornersRight = 0.5f * (f.y(36) + f.y(39));
  const float cornersLeft = 0.5f * (f.y(42) + f.y(45));
  const float jawDrop = (f.y(8) - noseBase) / d;

  out[kOpenRight] = 0.5f * (f.gap(37, 41) + f.gap(38, 40)) / widthRight;
  out[kOpenLeft] = 0.5f * (f.gap(43, 47) + f.gap(44, 46)) / widthLeft;
  out[kLowerLidRight] = (0.5f * (f.y(40) + f.y(41)) - cornersRight) / d;
  out[kLowerLidLeft] = (0.5f * (f.y(46) + f.y(47)) - cornersLeft) / d;
  // All three inner-lip pairs: one landmark's error weighs a third.
  out[kLipGap] = ((f.y(65) - f.y(60)) + (f.y(64) - f.y(61)) + (f.y(63) - f.y(62))) / (3.f * d);
  out[kJawDrop] = jawDrop;
  out[kChinShift] = (f.x(8) - noseX) / d;
  out[kMouthShift] = (0.5f * (f.x(48) + f.x(54)) - noseX) / d;
  out[kMouthWidth] = f.gap(48, 54) / d;
  out[kCornerUpRight] = (noseBase - f.y(48)) / d;
  out[kCornerUpLeft] = (noseBase - f.y(54)) / d;
  out[kCornerOutRight] = (noseX - f.x(48)) / d;
  out[kCornerOutLeft] = (f.x(54) - noseX) / d;
  out[kUpperLipRight] = (noseBase - 0.5f * (f.y(49) + f.y(50))) / d;
  out[kUpperLipLeft] = (noseBase - 0.5f * (f.y(52) + f.y(53))) / d;
  out[kLowerLipRight] = (0.5f * (f.y(58) + f.y(59)) - noseBase) / d - jawDrop;
  out[kLowerLipLeft] = (0.5f * (f.y(55) + f.y(56)) - noseBase) / d - jawDrop;
  out[kBrowRight] = (cornersRight - f.meanY(17, 5)) / d;
  out[kBrowLeft] = (cornersLeft - f.meanY(22, 5)) / d;
  out[kBrowInner] = 0.5f * ((cornersRight - f.y(21)) + (cornersLeft - f.y(22))) / d;
  out[kBrowOuterRight] = (cornersRight - f.y(17)) / d;
  out[kBrowOuterLeft] = (cornersLeft - f.y(26)) / d;
  for (int k = 0; k < kGazeInRight; ++k) {
    if (!std::isfinite(out[k])) return false;
  }
  for (int k = kGazeInRight; k < kMeasureCount; ++k) out[k] = NAN;
  return true;
}

void ExpressionEstimator::measureGaze(const cv::Point3f headGaze[2], Measures& out) {
  // The head frame's x runs from the person's right to their left, so the
  // nose is at +x for the right eye and at -x for the left one; y is down and
  // a forward gaze has negative z.
  const int in[2] = {kGazeInRight, kGazeInLeft};
  const int down[2] = {kGazeDownRight, kGazeDownLeft};
  const float towardsNose[2] = {1.f, -1.f};
  for (int k = 0; k < 2; ++k) {
    const cv::Point3f& g = headGaze[k];
    const float forward = -g.z;
    const bool usable = forward > 1e-3f && std::isfinite(g.x) && std::isfinite(g.y);
    out[in[k]] = usable ? towardsNose[k] * g.x / forward : NAN;
    out[down[k]] = usable ? g.y / forward : NAN;
  }
}

bool ExpressionEstimator::headFrameGaze(const std::vector<cv::Point3f>& cameraGaze, const cv::Mat_<float>& pose,
                                        cv::Point3f out[2]) {
  PoseTerms terms;
  if (cameraGaze.size() != 2 || !readPose(pose, terms)) return false;
  for (int k = 0; k < 2; ++k) {
    const cv::Vec3f g = terms.R.t() * cv::Vec3f(cameraGaze[k].x, cameraGaze[k].y, cameraGaze[k].z);
    out[k] = cv::Point3f(g[0], g[1], g[2]);
  }
  return true;
}

ExpressionEstimator::Values ExpressionEstimator::coefficients(const Measures& m, const Measures& n) {
  const auto delta = [&](int k) { return m[k] - n[k]; };
  const auto relative = [&](int k, float share) {
    const float full = share * n[k];
    return full > 0.f ? delta(k) / full : 0.f;
  };
  Values v{};
  v[kEyeBlinkRight] = clamp01(-relative(kOpenRight, kBlinkDrop));
  v[kEyeBlinkLeft] = clamp01(-relative(kOpenLeft, kBlinkDrop));
  v[kEyeWideRight] = clamp01(relative(kOpenRight, kWideRise));
  v[kEyeWideLeft] = clamp01(relative(kOpenLeft, kWideRise));
  v[kEyeSquintRight] = clamp01(-delta(kLowerLidRight) / kSquintRise);
  v[kEyeSquintLeft] = clamp01(-delta(kLowerLidLeft) / kSquintRise);
  v[kJawOpen] = clamp01(delta(kLipGap) / kJawOpenGap);
  v[kJawLeft] = clamp01(delta(kChinShift) / kJawShift);
  v[kJawRight] = clamp01(-delta(kChinShift) / kJawShift);
  v[kMouthClose] = clamp01((delta(kJawDrop) - delta(kLipGap)) / kCloseGap);
  v[kMouthSmileRight] = clamp01(delta(kCornerUpRight) / kSmileRise);
  v[kMouthSmileLeft] = clamp01(delta(kCornerUpLeft) / kSmileRise);
  v[kMouthFrownRight] = clamp01(-delta(kCornerUpRight) / kFrownDrop);
  v[kMouthFrownLeft] = clamp01(-delta(kCornerUpLeft) / kFrownDrop);
  // Corners pulled outwards without rising: what a smile does not explain.
  v[kMouthStretchRight] = clamp01(delta(kCornerOutRight) / kStretchOut - v[kMouthSmileRight]);
  v[kMouthStretchLeft] = clamp01(delta(kCornerOutLeft) / kStretchOut - v[kMouthSmileLeft]);
  const float narrowing = -relative(kMouthWidth, kNarrowing);
  const float rounded = delta(kLipGap) / kFunnelGap;
  v[kMouthPucker] = clamp01(narrowing - clamp01(rounded));
  v[kMouthFunnel] = clamp01(std::min(narrowing, rounded));
  v[kMouthLeft] = clamp01(delta(kMouthShift) / kMouthShiftFull);
  v[kMouthRight] = clamp01(-delta(kMouthShift) / kMouthShiftFull);
  v[kMouthUpperUpRight] = clamp01(delta(kUpperLipRight) / kUpperLipRise);
  v[kMouthUpperUpLeft] = clamp01(delta(kUpperLipLeft) / kUpperLipRise);
  v[kMouthLowerDownRight] = clamp01(delta(kLowerLipRight) / kLowerLipDrop);
  v[kMouthLowerDownLeft] = clamp01(delta(kLowerLipLeft) / kLowerLipDrop);
  v[kBrowDownRight] = clamp01(-delta(kBrowRight) / kBrowDrop);
  v[kBrowDownLeft] = clamp01(-delta(kBrowLeft) / kBrowDrop);
  v[kBrowInnerUp] = clamp01(delta(kBrowInner) / kBrowRise);
  v[kBrowOuterUpRight] = clamp01(delta(kBrowOuterRight) / kBrowRise);
  v[kBrowOuterUpLeft] = clamp01(delta(kBrowOuterLeft) / kBrowRise);
  // Not finite without a gaze: clamp01 makes those 0.
  v[kEyeLookInRight] = clamp01(delta(kGazeInRight) / kLookSideways);
  v[kEyeLookOutRight] = clamp01(-delta(kGazeInRight) / kLookSideways);
  v[kEyeLookInLeft] = clamp01(delta(kGazeInLeft) / kLookSideways);
  v[kEyeLookOutLeft] = clamp01(-delta(kGazeInLeft) / kLookSideways);
  v[kEyeLookDownRight] = clamp01(delta(kGazeDownRight) / kLookVertical);
  v[kEyeLookUpRight] = clamp01(-delta(kGazeDownRight) / kLookVertical);
  v[kEyeLookDownLeft] = clamp01(delta(kGazeDownLeft) / kLookVertical);
  v[kEyeLookUpLeft] = clamp01(-delta(kGazeDownLeft) / kLookVertical);
  return v;
}

bool ExpressionEstimator::setDefaultNeutral(const cv::Mat_<float>& neutralFace3D) {
  Measures m;
  if (!measure(neutralFace3D, m)) return false;
  // A face has no gaze: the population's stays.
  for (int k = 0; k < kMeasureCount; ++k)
    if (std::isfinite(m[k])) defaults_[k] = m[k];
  restart();
  return true;
}

void ExpressionEstimator::restart() {
  neutral_ = defaults_;
  values_.fill(0.f);
  for (OneEuroFilter& f : filters_) f.reset();
  valid_ = false;
  learnt_ = 0;
}

void ExpressionEstimator::learnNeutral(const Measures& m) {
  const bool fast = learnt_ < settings_.fastPeriod;
  const float rate = 1.f / std::max(1.f, fast ? settings_.fastFrames : settings_.slowFrames);
  for (int k = 0; k < kMeasureCount; ++k) {
    if (!std::isfinite(m[k])) continue;  // a frame without gaze teaches no gaze
    float change = m[k] - neutral_[k];
    if (!fast) change = std::min(settings_.neutralStep, std::max(-settings_.neutralStep, change));
    neutral_[k] += rate * change;
  }
  ++learnt_;
}

bool ExpressionEstimator::update(const cv::Mat_<float>& face3D, float meanConfidence, float pitch, float yaw,
                                 const cv::Point3f* headGaze) {
  Measures m;
  if (!measure(face3D, m)) return false;
  if (headGaze) measureGaze(headGaze, m);
  last_ = m;
  if (meanConfidence >= settings_.minConfidence && std::fabs(pitch) <= settings_.maxAngleRadians &&
      std::fabs(yaw) <= settings_.maxAngleRadians) {
    learnNeutral(m);
  }
  const Values raw = coefficients(m, neutral_);
  const float dt = settings_.frameRate > 0.f ? 1.f / settings_.frameRate : 0.f;
  for (int k = 0; k < kCount; ++k) values_[k] = clamp01(filters_[k].filter(raw[k], dt));
  valid_ = true;
  return true;
}

bool ExpressionEstimator::calibrateNeutral() {
  if (!valid_) return false;
  for (int k = 0; k < kMeasureCount; ++k)
    if (std::isfinite(last_[k])) neutral_[k] = last_[k];
  learnt_ = settings_.fastPeriod;  // the person said so: only follow slowly from here
  return true;
}

}  // namespace zeq

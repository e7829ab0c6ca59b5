// Expression coefficients: a neutral face reads no expression at any head
// pose, each expression moves its own coefficients, and a mirror image swaps
// Left and Right. Faces are the shipped model's reference face, posed and
// deformed here, and run through the engine's own pose and 3D fit.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "engine/expression/ExpressionEstimator.h"
#include "engine/expression/OneEuroFilter.h"
#include "engine/tracking/FaceTracker.h"
#include "engine/tracking/LandmarkLayout.h"
#include "support/TestSupport.h"

namespace {

using zeq::ExpressionEstimator;
namespace ex = zeq::expression;

const std::string kModels = zeq::testing::sourceDir() + "/models";

zeq::FaceTracker& engine() {
  static zeq::FaceTracker* e = [] {
    auto* t = new zeq::FaceTracker();
    if (t->initialiseWithCombinedModel(kModels) != 0) ADD_FAILURE() << "shipped model not loadable";
    return t;
  }();
  return *e;
}

cv::Mat_<float> referenceFace() { return engine().model().referenceModel3D.mean.clone(); }

float eyeCorners(const cv::Mat_<float>& f) {
  return static_cast<float>(cv::norm(f.rowRange(3 * 36, 3 * 36 + 3) - f.rowRange(3 * 45, 3 * 45 + 3)));
}

// The face seen by a camera: turned by pitch, yaw and roll (degrees), scaled
// and shifted into a 640 x 480 picture, then back through the engine's pose
// and 3D fit to the head frame the expressions are measured in.
cv::Mat_<float> seenFace(const cv::Mat_<float>& face, float pitch, float yaw, float roll) {
  const float d2r = static_cast<float>(CV_PI / 180.0);
  cv::Mat_<float> rvec = (cv::Mat_<float>(3, 1) << pitch * d2r, yaw * d2r, roll * d2r), R;
  cv::Rodrigues(rvec, R);
  const int n = face.rows / 3;
  const float s = 200.f / eyeCorners(face);
  cv::Mat_<float> shape2D(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    const cv::Matx31f p = cv::Matx33f(R) * cv::Matx31f(face(3 * i), face(3 * i + 1), face(3 * i + 2));
    shape2D(2 * i) = 320.f + s * p(0);
    shape2D(2 * i + 1) = 240.f + s * p(1);
  }
  zeq::FaceTracker& e = engine();
  cv::Mat_<float> pose = e.editModel().posePredictor.calcPose(shape2D), fitted;
  e.calcShape3D(shape2D, fitted, pose);
  return fitted;
}

ExpressionEstimator::Values valuesOf(const cv::Mat_<float>& face, const cv::Mat_<float>& neutral) {
  ExpressionEstimator::Measures m, n;
  EXPECT_TRUE(ExpressionEstimator::measure(face, m));
  EXPECT_TRUE(ExpressionEstimator::measure(neutral, n));
  return ExpressionEstimator::coefficients(m, n);
}

// Moves landmark i by (dx, dy) eye-corner distances.
void move(cv::Mat_<float>& f, int i, float dx, float dy) {
  const float d = eyeCorners(f);
  f(3 * i) += dx * d;
  f(3 * i + 1) += dy * d;
}

cv::Mat_<float> mirrored(const cv::Mat_<float>& f) {
  cv::Mat_<float> m = f.clone();
  for (int i = 0; i < zeq::layout::kLandmarks; ++i) {
    const int j = zeq::layout::kMirror[static_cast<std::size_t>(i)];
    m(3 * i) = -f(3 * j);
    m(3 * i + 1) = f(3 * j + 1);
    m(3 * i + 2) = f(3 * j + 2);
  }
  return m;
}

struct Expression {
  const char* name;
  std::function<void(cv::Mat_<float>&)> apply;
  std::vector<int> raised;  // coefficients that must read >= 0.5
};

const std::vector<Expression>& expressions() {
  static const std::vector<Expression> table = {
      {"right eye shut", [](cv::Mat_<float>& f) {
         for (int i : {37, 38}) move(f, i, 0.f, 0.028f);
         for (int i : {40, 41}) move(f, i, 0.f, -0.005f);
       }, {ex::kEyeBlinkRight}},
      {"mouth wide open", [](cv::Mat_<float>& f) {
         for (int i : {63, 64, 65, 55, 56, 57, 58, 59}) move(f, i, 0.f, 0.3f);
         for (int i = 5; i <= 11; ++i) move(f, i, 0.f, 0.3f);
       }, {ex::kJawOpen}},
      {"smile on the left", [](cv::Mat_<float>& f) { move(f, 54, 0.03f, -0.07f); }, {ex::kMouthSmileLeft}},
      {"brows raised", [](cv::Mat_<float>& f) {
         for (int i = 17; i <= 26; ++i) move(f, i, 0.f, -0.06f);
       }, {ex::kBrowInnerUp, ex::kBrowOuterUpLeft, ex::kBrowOuterUpRight}},
      {"lips pushed forward", [](cv::Mat_<float>& f) {
         move(f, 48, 0.12f, 0.f);
         move(f, 54, -0.12f, 0.f);
       }, {ex::kMouthPucker}},
      {"jaw to the person's left", [](cv::Mat_<float>& f) {
         for (int i = 4; i <= 12; ++i) move(f, i, 0.08f, 0.f);
       }, {ex::kJawLeft}},
  };
  return table;
}

TEST(Expressions, NeutralFaceReadsNothingAtAnyHeadPose) {
  const cv::Mat_<float> reference = referenceFace();
  ASSERT_EQ(reference.rows, 3 * zeq::layout::kLandmarks);
  const cv::Mat_<float> neutral = engine().frontalFit(reference);
  ASSERT_FALSE(neutral.empty());
  struct Turn {
    float pitch, yaw;
  };
  const Turn turns[] = {{0, -30}, {0, -15}, {0, 0}, {0, 15}, {0, 30}, {-20, 0}, {-10, 0}, {10, 0}, {20, 0}};
  float worst = 0.f;
  for (const Turn& t : turns)
      for (float roll : {-25.f, 0.f, 25.f}) {
        const float pitch = t.pitch, yaw = t.yaw;
        const cv::Mat_<float> seen = seenFace(reference, pitch, yaw, roll);
        ASSERT_FALSE(seen.empty());
        const ExpressionEstimator::Values v = valuesOf(seen, neutral);
        for (int c = 0; c < ex::kCount; ++c) {
          EXPECT_LT(v[c], 0.1f) << ex::kNames[c] << " at yaw " << yaw << " pitch " << pitch << " roll " << roll;
          worst = std::max(worst, v[c]);
        }
      }
  RecordProperty("worst_neutral_value", std::to_string(worst));
}

TEST(Expressions, EachExpressionMovesItsOwnCoefficientsAndMirrorsSwapSides) {
  const cv::Mat_<float> neutral = referenceFace();
  for (const Expression& e : expressions()) {
    SCOPED_TRACE(e.name);
    cv::Mat_<float> face = neutral.clone();
    e.apply(face);
    for (float yaw : {0.f, 25.f}) {
      const ExpressionEstimator::Values v = valuesOf(seenFace(face, 5.f, yaw, 0.f), neutral);
      for (int c : e.raised) EXPECT_GE(v[c], 0.5f) << ex::kNames[c] << " at yaw " << yaw;
    }
    const ExpressionEstimator::Values v = valuesOf(face, neutral);
    const ExpressionEstimator::Values m = valuesOf(mirrored(face), mirrored(neutral));
    for (int c = 0; c < ex::kCount; ++c) EXPECT_NEAR(m[ex::mirrored(c)], v[c], 1e-4) << ex::kNames[c];
  }
}

TEST(Expressions, LearnsThePersonAndCalibratesOnRequest) {
  const cv::Mat_<float> neutral = referenceFace();
  cv::Mat_<float> person = neutral.clone();
  for (int i = 17; i <= 26; ++i) move(person, i, 0.f, 0.04f);  // low brows at rest
  ExpressionEstimator estimator;
  ASSERT_TRUE(estimator.setDefaultNeutral(neutral));
  EXPECT_FALSE(estimator.valid());
  EXPECT_FALSE(estimator.calibrateNeutral());
  ASSERT_TRUE(estimator.update(person, 0.9f, 0.f, 0.f));
  EXPECT_GT(estimator.values()[ex::kBrowDownLeft], 0.5f);  // the defaults see frowning brows
  for (int frame = 0; frame < 120; ++frame) estimator.update(person, 0.9f, 0.f, 0.f);
  EXPECT_LT(estimator.values()[ex::kBrowDownLeft], 0.1f);  // learnt as this person's rest

  // Frames that are not confident or not near-frontal teach nothing.
  estimator.restart();
  for (int frame = 0; frame < 120; ++frame) estimator.update(person, 0.2f, 0.f, 0.f);
  for (int frame = 0; frame < 120; ++frame) estimator.update(person, 0.9f, 0.f, 0.6f);
  EXPECT_GT(estimator.values()[ex::kBrowDownLeft], 0.5f);

  cv::Mat_<float> smiling = neutral.clone();
  move(smiling, 48, -0.03f, -0.07f);
  estimator.update(smiling, 0.9f, 0.f, 0.f);
  ASSERT_TRUE(estimator.calibrateNeutral());
  for (int frame = 0; frame < 30; ++frame) estimator.update(smiling, 0.9f, 0.f, 0.f);
  for (float v : estimator.values()) EXPECT_LT(v, 0.05f);

  // Faces that cannot be measured change nothing.
  const ExpressionEstimator::Values before = estimator.values();
  cv::Mat_<float> broken = smiling.clone();
  broken(10) = NAN;
  EXPECT_FALSE(estimator.update(broken, 0.9f, 0.f, 0.f));
  EXPECT_FALSE(estimator.update(smiling.rowRange(0, 60), 0.9f, 0.f, 0.f));
  EXPECT_EQ(estimator.values(), before);
}

TEST(OneEuroFilter, StillSignalsSettleAndStepsPassQuickly) {
  zeq::OneEuroFilter f({1.5f, 3.0f, 1.0f});
  EXPECT_EQ(f.filter(0.3f, 1.f / 30), 0.3f);  // the first sample passes
  float out = 0.f;
  for (int i = 0; i < 10; ++i) out = f.filter(0.3f, 1.f / 30);
  EXPECT_FLOAT_EQ(out, 0.3f);
  // A step from 0 to 1: most of it within a few frames.
  f.reset();
  f.filter(0.f, 1.f / 30);
  int frames = 0;
  while (out < 0.9f && frames < 100) {
    out = f.filter(1.f, 1.f / 30);
    ++frames;
  }
  EXPECT_LE(frames, 6);
  // Jitter on a still signal is damped.
  f.reset();
  float lo = 1.f, hi = 0.f;
  for (int i = 0; i < 200; ++i) {
    const float v = f.filter(0.5f + (i % 2 ? 0.02f : -0.02f), 1.f / 30);
    if (i > 50) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  EXPECT_LT(hi - lo, 0.02f);
  // Bad times and values leave the state alone.
  const float held = f.filter(0.5f, 0.f);
  EXPECT_EQ(f.filter(NAN, 1.f / 30), held);
}

}  // namespace

// A pupil moved across the front of its eye reads as the same gaze
// coefficients at any head pose: the engine's gaze of the posed face, turned
// back into the head frame. Looking to the person's left moves the right eye
// in and the left eye out; a frame without gaze reads none and teaches none.
TEST(Expressions, GazeFollowsThePupilAtAnyHeadPose) {
  const cv::Mat_<float> face = referenceFace();
  zeq::FaceTracker& e = engine();
  ASSERT_FALSE(e.model().firstEyeIndices.empty());
  ExpressionEstimator::Measures rest;
  ASSERT_TRUE(ExpressionEstimator::measure(face, rest));
  for (int k = ExpressionEstimator::kGazeInRight; k < ExpressionEstimator::kMeasureCount; ++k) rest[k] = 0.f;

  // Image point of a pupil shifted by (dx, dy) sphere radii from the front of
  // the eye sphere the engine builds from the eye's contour.
  auto pupil = [&](const cv::Mat_<int>& eye, const cv::Matx33f& R, float dx, float dy) {
    cv::Point3f c(0, 0, 0);
    float lo = INFINITY, hi = -INFINITY;
    for (int r = 0; r < eye.rows; ++r) {
      const int i = eye(r);
      c += cv::Point3f(face(3 * i), face(3 * i + 1), face(3 * i + 2)) * (1.f / eye.rows);
      lo = std::min(lo, face(3 * i));
      hi = std::max(hi, face(3 * i));
    }
    const float r = 0.5f * (hi - lo);
    const cv::Vec3f p = R * cv::Vec3f(c.x + dx * r, c.y + dy * r, c.z - r);
    return cv::Point2f(320.f + 100.f * p[0], 240.f + 100.f * p[1]);
  };
  struct Look {
    float dx, dy;
    std::vector<int> raised;
  };
  const Look looks[] = {{0.3f, 0.f, {ex::kEyeLookInRight, ex::kEyeLookOutLeft}},
                        {-0.3f, 0.f, {ex::kEyeLookOutRight, ex::kEyeLookInLeft}},
                        {0.f, -0.25f, {ex::kEyeLookUpRight, ex::kEyeLookUpLeft}},
                        {0.f, 0.25f, {ex::kEyeLookDownRight, ex::kEyeLookDownLeft}}};
  for (const Look& look : looks) {
    std::vector<float> first;
    for (const cv::Vec3f& turn : {cv::Vec3f(0, 0, 0), cv::Vec3f(10, -25, 5), cv::Vec3f(-15, 20, -10)}) {
      SCOPED_TRACE(::testing::Message() << "look " << look.dx << ", " << look.dy << " at pitch " << turn[0]
                                        << " yaw " << turn[1] << " roll " << turn[2]);
      const cv::Vec3f rvec = turn * static_cast<float>(CV_PI / 180.0);
      cv::Mat_<float> pose = (cv::Mat_<float>(6, 1) << rvec[0], rvec[1], rvec[2], 320.f, 240.f, 100.f);
      cv::Mat_<float> R;
      cv::Rodrigues(pose.rowRange(0, 3), R);
      std::vector<cv::Point3f> gaze(2);
      e.calcGaze(face, pose, pupil(e.model().firstEyeIndices, cv::Matx33f(R), look.dx, look.dy),
                 pupil(e.model().secondEyeIndices, cv::Matx33f(R), look.dx, look.dy), gaze[0], gaze[1]);
      cv::Point3f head[2];
      ASSERT_TRUE(ExpressionEstimator::headFrameGaze(gaze, pose, head));
      ExpressionEstimator::Measures m = rest;
      ExpressionEstimator::measureGaze(head, m);
      const ExpressionEstimator::Values v = ExpressionEstimator::coefficients(m, rest);
      std::vector<float> gazeValues(v.begin() + ex::kEyeLookInLeft, v.end());
      for (int c = ex::kEyeLookInLeft; c < ex::kCount; ++c) {
        const bool raised = std::find(look.raised.begin(), look.raised.end(), c) != look.raised.end();
        if (raised) EXPECT_GT(v[c], 0.5f) << ex::kNames[c];
        else EXPECT_LT(v[c], 1e-4f) << ex::kNames[c];
      }
      EXPECT_NEAR(v[look.raised[0]], v[look.raised[1]], 1e-4);
      if (first.empty()) first = gazeValues;
      for (std::size_t c = 0; c < first.size(); ++c) EXPECT_NEAR(gazeValues[c], first[c], 1e-3);
    }
  }

  ExpressionEstimator estimator;
  for (int frame = 0; frame < 30; ++frame) ASSERT_TRUE(estimator.update(face, 0.9f, 0.f, 0.f));
  ASSERT_TRUE(estimator.calibrateNeutral());
  for (int c = ex::kEyeLookInLeft; c < ex::kCount; ++c) EXPECT_EQ(estimator.values()[c], 0.f) << ex::kNames[c];
  const cv::Point3f aside[2] = {cv::Point3f(0.3f, 0.f, -1.f), cv::Point3f(0.3f, 0.f, -1.f)};
  for (int frame = 0; frame < 30; ++frame) estimator.update(face, 0.9f, 0.f, 0.f, aside);
  EXPECT_GT(estimator.values()[ex::kEyeLookInRight], 0.3f);
}

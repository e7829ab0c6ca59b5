/*
 * Tests the tree-based refinement stage that follows the linear cascade: a depth-1 regression tree
 * samples two image points placed relative to landmarks, compares their intensity difference with
 * a threshold and adds one of two leaf increments to the shape. ShapeRefinement holds a mean shape
 * and a list of such forests, fits the similarity that maps the mean onto the current shape, and
 * runs its stages in order with a reusable workspace. Further tests check its record format, that
 * FaceTracker applies it after its own fit without changing the fitted transform or confidences,
 * and that model files carry it as an optional trailing record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/model/Reader.h"
#include "engine/regression/RegressionForest.h"
#include "engine/regression/ShapeRefinement.h"
#include "engine/tracking/FaceTracker.h"
#include "support/SyntheticModel.h"
#include "support/TestSupport.h"

namespace {

using zeq::FaceTracker;
using zeq::RegressionForest;
using zeq::ShapeRefinement;

// Two landmarks, mean shape (10, 10) and (20, 10); sample point 0 sits 2 px
// right of landmark 0, point 1 on landmark 1.
cv::Mat_<float> twoPointMean() { return (cv::Mat_<float>(4, 1) << 10, 10, 20, 10); }

// One depth-1 tree: left (I(p0) - I(p1) > 5) adds (1, 0, 0, 0), right adds (0, 0, 0, -1).
RegressionForest stumpForest() {
  RegressionForest f;
  // Depth 1 means one split node and two leaves.
  f.depth = 1;
  // Each row of anchors and offsets is one sample point: the landmark it follows and its (x, y)
  // offset in the mean shape's frame.
  f.anchors = (cv::Mat_<int>(2, 1) << 0, 1);
  f.offsets = (cv::Mat_<float>(2, 2) << 2, 0, 0, 0);
  // Each row of splits is one node, holding the two sample-point indices whose intensity
  // difference it compares with that node's threshold.
  f.splits = (cv::Mat_<int>(1, 2) << 0, 1);
  f.thresholds = (cv::Mat_<float>(1, 1) << 5.f);
  // Each leaf row is an increment for the whole shape, two values per landmark, so 4 columns fit
  // exactly two landmarks.
  f.leaves = (cv::Mat_<float>(2, 4) << 1, 0, 0, 0, 0, 0, 0, -1);
  return f;
}

ShapeRefinement stumpRefinement() {
  ShapeRefinement r;
  r.meanShape = twoPointMean();
  r.stages = {stumpForest()};
  return r;
}

TEST(RegressionForest, SplitsOnTheIntensityDifferenceOfShapeIndexedPoints) {
  const RegressionForest f = stumpForest();
  ASSERT_TRUE(f.isValidFor(2));
  struct Case {
    const char* what;
    int brightX, brightY;  // the one bright pixel of the image
    cv::Mat_<float> shape;
    float a, b;            // similarity of the shape to the mean
    cv::Mat_<float> expected;
  };
  const cv::Mat_<float> mean = twoPointMean();
  // With the bright pixel at (12, 10) the difference is 200 - 0 > 5, the left leaf, x0 from 10 to
  // 11; with point 1 bright it is -200, the right leaf, y1 to 9; a = 0, b = 1 puts point 0 at (10,
  // 12) and a = 2 at (14, 10). The leaf increment is added unrotated in every case.
  const Case cases[] = {
      {"point 0 bright: left leaf", 12, 10, mean, 1.f, 0.f, (cv::Mat_<float>(4, 1) << 11, 10, 20, 10)},
      {"point 1 bright: right leaf", 20, 10, mean, 1.f, 0.f, (cv::Mat_<float>(4, 1) << 10, 10, 20, 9)},
      // A quarter turn moves point 0's offset from (2, 0) to (0, 2).
      {"offset turns with the shape", 10, 12, mean, 0.f, 1.f, (cv::Mat_<float>(4, 1) << 11, 10, 20, 10)},
      {"offset scales with the shape", 14, 10, mean, 2.f, 0.f, (cv::Mat_<float>(4, 1) << 11, 10, 20, 10)},
      // Outside the image both points read 0: no difference, right leaf.
      {"points outside read 0", 0, 0, (cv::Mat_<float>(4, 1) << -50, -50, 200, 10), 1.f, 0.f,
       (cv::Mat_<float>(4, 1) << -50, -50, 200, 9)},
  };
  for (const Case& c : cases) {
    cv::Mat_<unsigned char> image = cv::Mat_<unsigned char>::zeros(32, 32);
    // The image is indexed (row, col), so the bright pixel is at x = brightX, y = brightY.
    image(c.brightY, c.brightX) = 200;
    // One byte per sample point: sample fills them from the image, and addIncrement walks the tree
    // on them and adds the chosen leaf to s.
    unsigned char pixels[2];
    cv::Mat_<float> s = c.shape.clone();
    f.sample(image, s.ptr<float>(0), c.a, c.b, pixels);
    f.addIncrement(pixels, s.ptr<float>(0));
    EXPECT_EQ(cv::norm(s, c.expected, cv::NORM_INF), 0.0) << c.what;
  }
}

TEST(RegressionForest, RefusesInconsistentStages) {
  struct Case {
    const char* what;
    std::function<void(RegressionForest&)> spoil;
  };
  // Each case breaks one rule: indices within 2 landmarks and 2 sample points, leaves with 2^depth
  // rows of 2n finite values, offsets with two finite columns, depth at least 1 and backed by
  // enough split rows.
  const Case cases[] = {
      {"anchor beyond the landmarks", [](RegressionForest& f) { f.anchors(1) = 2; }},
      {"negative anchor", [](RegressionForest& f) { f.anchors(0) = -1; }},
      {"split naming a missing point", [](RegressionForest& f) { f.splits(0, 1) = 2; }},
      {"leaves of another landmark count", [](RegressionForest& f) { f.leaves = cv::Mat_<float>(2, 6, 0.f); }},
      {"too few leaves", [](RegressionForest& f) { f.leaves = f.leaves.rowRange(0, 1).clone(); }},
      {"non-finite leaf", [](RegressionForest& f) { f.leaves(1, 2) = std::numeric_limits<float>::quiet_NaN(); }},
      {"non-finite offset", [](RegressionForest& f) { f.offsets(0, 0) = std::numeric_limits<float>::infinity(); }},
      {"offsets of one column", [](RegressionForest& f) { f.offsets = cv::Mat_<float>(2, 1, 0.f); }},
      {"depth 0", [](RegressionForest& f) { f.depth = 0; }},
      {"depth without its splits", [](RegressionForest& f) { f.depth = 2; }},
  };
  for (const Case& c : cases) {
    RegressionForest f = stumpForest();
    // Cloned so each spoil edits only this copy's matrices.
    f.anchors = f.anchors.clone();
    f.offsets = f.offsets.clone();
    f.splits = f.splits.clone();
    f.leaves = f.leaves.clone();
    c.spoil(f);
    EXPECT_FALSE(f.isValidFor(2)) << c.what;
  }
  // The same forest is refused for 3 landmarks since its 4-wide leaves cover only 2.
  EXPECT_FALSE(stumpForest().isValidFor(3));
}

TEST(ShapeRefinement, SimilarityToTheMeanShape) {
  ShapeRefinement r;
  // Mean points (0, 0), (10, 0), (0, 20) are moved by scale 1.5, angle 0.4 and translation (7,
  // -3).
  r.meanShape = (cv::Mat_<float>(6, 1) << 0, 0, 10, 0, 0, 20);
  const float scale = 1.5f, angle = 0.4f;
  const float ca = scale * std::cos(angle), sb = scale * std::sin(angle);
  cv::Mat_<float> moved(6, 1);
  for (int i = 0; i < 3; ++i) {
    const float x = r.meanShape(2 * i), y = r.meanShape(2 * i + 1);
    moved(2 * i) = ca * x - sb * y + 7.f;
    moved(2 * i + 1) = sb * x + ca * y - 3.f;
  }
  float a = 0.f, b = 0.f;
  // Only the rotation-scale pair comes back, here a = 1.5 cos 0.4 ≈ 1.382 and b = 1.5 sin 0.4 ≈
  // 0.584; the translation is not compared.
  r.similarityTo(moved.ptr<float>(0), a, b);
  EXPECT_NEAR(a, ca, 1e-5);
  EXPECT_NEAR(b, sb, 1e-5);
}

TEST(ShapeRefinement, RunsItsStagesInOrderAndReusesItsWorkspace) {
  ShapeRefinement r = stumpRefinement();
  r.stages.push_back(stumpForest());
  // On an all-zero image both samples read 0, a difference of 0 is not above 5, so each stage
  // takes the right leaf and lowers y1 by 1.
  const cv::Mat_<unsigned char> image = cv::Mat_<unsigned char>::zeros(32, 32);
  ShapeRefinement::Workspace work;
  cv::Mat_<float> s = twoPointMean();
  // The last argument limits the run to the first stage: y1 goes from 10 to 9.
  r.apply(image, s, work, 1);
  EXPECT_FLOAT_EQ(s(3), 9.f);
  const unsigned char* buffer = work.pixels.data();
  // Without the limit both stages run, taking y1 from 9 to 7.
  r.apply(image, s, work);
  EXPECT_FLOAT_EQ(s(3), 7.f);
  // The pixel buffer sized on the first call is reused rather than reallocated.
  EXPECT_EQ(work.pixels.data(), buffer);
  // A shape of another landmark count passes unchanged.
  cv::Mat_<float> other(6, 1, 1.f);
  r.apply(image, other, work);
  EXPECT_EQ(cv::countNonZero(other != 1.f), 0);
}

TEST(ShapeRefinement, RecordRoundTripsAndRefusesTornOrAbsurdInput) {
  const ShapeRefinement r = stumpRefinement();
  const std::vector<unsigned char> bytes = zeq::testing::bytesWrittenBy([&r](FILE* f) { return r.write(f); });
  ShapeRefinement back;
  zeq::io::Reader in(bytes.data(), bytes.size());
  ASSERT_EQ(back.read(in), 0);
  ASSERT_TRUE(back.isValidFor(2));
  EXPECT_EQ(zeq::testing::bytesWrittenBy([&back](FILE* f) { return back.write(f); }), bytes);

  // Every seventh prefix of the record, from empty upward, must fail to read.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    ShapeRefinement torn;
    zeq::io::Reader part(bytes.data(), cut);
    EXPECT_NE(torn.read(part), 0) << "cut at " << cut;
  }
  // The stage count follows the 4 + 16 bytes of the mean shape.
  std::vector<unsigned char> many = bytes;
  // Overwriting two bytes of that word turns the stage count into one the remaining bytes cannot
  // satisfy.
  many[20] = 0xff;
  many[21] = 0xff;
  ShapeRefinement refused;
  zeq::io::Reader big(many.data(), many.size());
  EXPECT_NE(refused.read(big), 0);
}

// The synthetic tracker model with a refinement whose every leaf moves all
// landmarks by (dx, dy), whatever the pixels.
std::unique_ptr<FaceTracker> modelWithShift(float dx, float dy, int landmarks = 66) {
  // Keeps the stump's anchors, offsets and split, which stay valid for any count of at least 2
  // landmarks.
  auto t = std::make_unique<FaceTracker>();
  zeq::testing::fillSyntheticModel(*t);
  RegressionForest f = stumpForest();
  f.leaves.create(2, 2 * landmarks);
  // Both leaf rows get the same values, so whichever way the split goes each landmark moves by
  // (dx, dy).
  for (int j = 0; j < 2 * landmarks; ++j) f.leaves.col(j).setTo(j % 2 == 0 ? dx : dy);
  // The mean shape is cut to the first 2 * landmarks rows, so a count other than the model's gives
  // a refinement that does not fit it.
  t->editModel().refinement.meanShape = zeq::testing::syntheticMeanShape().rowRange(0, 2 * landmarks).clone();
  t->editModel().refinement.stages = {f};
  return t;
}

TEST(ShapeRefinement, TrackerAppliesItAfterTheLinearCascadeAndKeepsItsConfidence) {
  auto plain = std::make_unique<FaceTracker>();
  zeq::testing::fillSyntheticModel(*plain);
  auto refined = modelWithShift(1.5f, -0.5f);

  cv::Mat_<unsigned char> image(240, 320);
  cv::RNG rng(5);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  // Adding 90 to every coordinate places the starting shape inside the 320 x 240 image.
  cv::Mat_<float> start = zeq::testing::syntheticMeanShape() + 90.f;
  cv::Mat_<float> a, b;
  cv::Matx23f ta, tb;
  ASSERT_TRUE(plain->fitStill(image, start, a, ta));
  ASSERT_TRUE(refined->fitStill(image, start, b, tb));
  // The fitted transforms must match exactly, so the refinement changes only the points, not the
  // transform.
  EXPECT_EQ(cv::norm(cv::Mat(ta), cv::Mat(tb), cv::NORM_INF), 0.0);
  // Each of the 66 landmarks must be shifted by exactly the leaf increment (1.5, -0.5).
  for (int i = 0; i < 66; ++i) {
    EXPECT_NEAR(b(2 * i) - a(2 * i), 1.5f, 1e-4) << i;
    EXPECT_NEAR(b(2 * i + 1) - a(2 * i + 1), -0.5f, 1e-4) << i;
  }

  // Through a tracked frame: the same confidences, the points moved.
  ASSERT_TRUE(plain->start(start.clone()));
  ASSERT_TRUE(refined->start(start.clone()));
  // Smoothing is off in both trackers so the single frame's output shapes can be compared
  // directly.
  plain->smoothing = refined->smoothing = false;
  ASSERT_EQ(plain->update(image.ptr(), image.cols, image.rows), 1);
  ASSERT_EQ(refined->update(image.ptr(), image.cols, image.rows), 1);
  // Confidences must be identical, so the refinement leaves them untouched, while some coordinate
  // differs by more than 0.5.
  EXPECT_EQ(cv::norm(plain->confidence, refined->confidence, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(plain->shape, refined->shape, cv::NORM_INF), 0.5);
}

TEST(ShapeRefinement, ModelFileKeepsItAndRefusesOneThatDoesNotFit) {
  const std::string dir = zeq::testing::makeTempDir();
  auto plain = std::make_unique<FaceTracker>();
  zeq::testing::fillSyntheticModel(*plain);
  const std::string plainPath = dir + "/plain.model";
  ASSERT_EQ(plain->save(plainPath.c_str()), 0);

  auto refined = modelWithShift(1.f, 2.f);
  const std::string path = dir + "/refined.model";
  ASSERT_EQ(refined->save(path.c_str()), 0);
  const std::vector<unsigned char> bytes = zeq::testing::readFileBytes(path);
  const std::vector<unsigned char> plainBytes = zeq::testing::readFileBytes(plainPath);
  // Additive: the model without the stage is a prefix of the one with it.
  ASSERT_GT(bytes.size(), plainBytes.size());
  // The refined file must start with every byte of the plain one, so the refinement only appends a
  // record.
  EXPECT_TRUE(std::equal(plainBytes.begin(), plainBytes.end(), bytes.begin()));

  auto back = std::make_unique<FaceTracker>();
  // lastError is printed if loading fails, to show why.
  ASSERT_EQ(back->initialiseWithCombinedModel(bytes.data(), bytes.size()), 0) << back->lastError();
  ASSERT_EQ(back->model().refinement.stages.size(), 1u);
  EXPECT_EQ(
      cv::norm(back->model().refinement.stages[0].leaves, refined->model().refinement.stages[0].leaves, cv::NORM_INF),
      0.0);
  auto none = std::make_unique<FaceTracker>();
  ASSERT_EQ(none->initialiseWithCombinedModel(plainBytes.data(), plainBytes.size()), 0);
  // A file that ends before any refinement record loads with an empty refinement.
  EXPECT_TRUE(none->model().refinement.empty());

  // Cut inside the refinement record: refused.
  auto torn = std::make_unique<FaceTracker>();
  // Removing 3 bytes leaves the trailing refinement record incomplete, and the load must fail
  // rather than accept a partial stage.
  EXPECT_NE(torn->initialiseWithCombinedModel(bytes.data(), bytes.size() - 3), 0);
  // A refinement for another landmark count: refused with the reason.
  auto wrong = modelWithShift(1.f, 2.f, 65);
  const std::string wrongPath = dir + "/wrong.model";
  ASSERT_EQ(wrong->save(wrongPath.c_str()), 0);
  auto refused = std::make_unique<FaceTracker>();
  ::testing::internal::CaptureStdout();
  // Output printed during the load is captured and discarded; the reason is checked through
  // lastError instead.
  EXPECT_NE(refused->load(wrongPath.c_str()), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(refused->lastError().find("refinement"), std::string::npos) << refused->lastError();
}

}  // namespace

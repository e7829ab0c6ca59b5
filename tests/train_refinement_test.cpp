// The refinement trainer on photos whose truth is the engine's own linear fit
// moved by a known offset: both designs must learn to add it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "../tools/zeq-train/RefinementTrainer.h"
#include "engine/regression/geometry.h"
#include "support/SyntheticModel.h"
#include "support/TestSupport.h"

namespace {

using namespace zeq::train;

constexpr float kDx = 1.5f, kDy = -1.f;  // normalised-frame pixels

struct Photos {
  std::string modelPath;
  std::vector<Photo> photos;
  std::vector<Sample> samples;
};

// Textured photos, each with one detection start; the truth is where the
// linear fit from that start lands, moved by (kDx, kDy) in the normalised frame.
Photos makePhotos() {
  Photos s;
  auto engine = std::make_unique<zeq::FaceTracker>();
  zeq::testing::fillSyntheticModel(*engine);
  s.modelPath = zeq::testing::makeTempDir() + "/linear.model";
  EXPECT_EQ(engine->save(s.modelPath.c_str()), 0);
  cv::RNG rng(9);
  for (int i = 0; i < 24; ++i) {
    cv::Mat_<unsigned char> noise(200, 240);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    Photo p;
    cv::GaussianBlur(noise, p.grey, cv::Size(0, 0), 2.0);
    const cv::Mat_<float> start = zeq::testing::syntheticMeanShape() + static_cast<float>(40 + i % 5);
    cv::Mat_<float> fitted;
    cv::Matx23f T;
    if (!engine->fitStill(cv::Mat_<unsigned char>(p.grey), start, fitted, T)) {
      ADD_FAILURE() << "the synthetic model does not fit photo " << i;
      continue;
    }
    for (int j = 0; j < fitted.rows; j += 2) {
      fitted(j) += kDx;
      fitted(j + 1) += kDy;
    }
    zeq::geo::transform2dInto(fitted, zeq::geo::invertTransform2x3(T), p.truth);
    p.tune = i % 4 == 0;
    Sample smp;
    smp.photo = static_cast<int>(s.photos.size());
    smp.start = start;
    smp.kind = kDetectionStart;
    s.photos.push_back(p);
    s.samples.push_back(smp);
  }
  return s;
}

// Mean error on the tuning photos (interocular units) with the refinement.
double tuningError(const Photos& s, const zeq::ShapeRefinement& refinement) {
  auto engine = std::make_unique<zeq::FaceTracker>();
  EXPECT_EQ(engine->load(s.modelPath.c_str()), 0);
  engine->editModel().refinement = refinement;
  double total = 0;
  int count = 0;
  for (const Sample& smp : s.samples) {
    const Photo& p = s.photos[smp.photo];
    if (!p.tune) continue;
    cv::Mat_<float> fitted;
    cv::Matx23f T;
    if (!engine->fitStill(cv::Mat_<unsigned char>(p.grey), smp.start, fitted, T)) return INFINITY;
    zeq::geo::transform2dInPlace(fitted, zeq::geo::invertTransform2x3(T));
    total += normalisedError(fitted, p.truth);
    ++count;
  }
  return count ? total / count : INFINITY;
}

TEST(TrainRefinement, BothDesignsLearnWhatTheLinearFitLeaves) {
  const Photos s = makePhotos();
  ASSERT_EQ(s.photos.size(), 24u);
  const double before = tuningError(s, zeq::ShapeRefinement());
  ASSERT_GT(before, 0.01);

  RefinementOptions trees;
  trees.design = RefinementOptions::kTrees;
  trees.stages = 1;
  trees.trees = 40;
  trees.depth = 2;
  trees.points = 50;
  trees.shrinkage = 0.2;
  RefinementOptions local;
  local.design = RefinementOptions::kLocalBinary;
  local.stages = 2;
  local.depth = 2;
  local.landmarkTrees = 1;
  local.landmarkPoints = 8;
  for (const RefinementOptions& o : {trees, local}) {
    zeq::ShapeRefinement a, b;
    ASSERT_TRUE(trainRefinement(s.modelPath, s.photos, s.samples, o, a));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a.isValidFor(66));
    EXPECT_LT(tuningError(s, a), 0.2 * before) << "design " << o.design;
    // Deterministic: a second run gives the same leaves.
    ASSERT_TRUE(trainRefinement(s.modelPath, s.photos, s.samples, o, b));
    ASSERT_EQ(a.stages.size(), b.stages.size());
    for (std::size_t k = 0; k < a.stages.size(); ++k)
      EXPECT_EQ(cv::norm(a.stages[k].leaves, b.stages[k].leaves, cv::NORM_INF), 0.0) << "design " << o.design;
  }
  zeq::ShapeRefinement none;
  EXPECT_FALSE(trainRefinement(s.modelPath + ".missing", s.photos, s.samples, trees, none));
}

}  // namespace

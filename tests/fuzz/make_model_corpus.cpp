// Writes the seed corpus of model_fuzz: tiny three-landmark models (a few kB
// each) that load, plus variants that are cut, refused or lose their 3D fit.
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/tracking/FaceTracker.h"
#include "engine/descriptor/FeatParameters.h"
#include "engine/regression/ShapeRefinement.h"

namespace {

constexpr int kLandmarks = 3;

// Six values, so three 2D points; every regressor, classifier and the refinement take this as
// their reference or mean shape.
cv::Mat_<float> referenceShape() { return (cv::Mat_<float>(2 * kLandmarks, 1) << 44, 56, 84, 56, 64, 92); }

// A regressor stage filled with one weight: with three landmarks the mix matrix is 6 x 13, the
// feature matrix 6 rows by one feature block, the offset zero; refreshCopies runs only once all
// are set.
zeq::LinearShapeRegressor stage(float weight) {
  const int rows = 2 * kLandmarks;
  zeq::LinearShapeRegressor s;
  s.referenceShape = referenceShape();
  s.mixMatrix = cv::Mat_<float>(rows, 4 * kLandmarks + 1, weight);
  s.featureMatrix = cv::Mat_<float>(rows, zeq::Feature().blockLength(), weight);
  s.offset = cv::Mat_<float>(rows, 1, 0.f);
  s.refreshCopies();
  return s;
}

// One classifier row per landmark: an identity mix, feature weights of 1e-3 and an offset of one.
zeq::LinearShapeClassifier classifier() {
  zeq::LinearShapeClassifier c;
  c.referenceShape = referenceShape();
  c.mixMatrix = cv::Mat_<float>::eye(kLandmarks, kLandmarks);
  c.featureMatrix = cv::Mat_<float>(kLandmarks, zeq::Feature().blockLength(), 1e-3f);
  c.offset = cv::Mat_<float>(kLandmarks, 1, 1.f);
  return c;
}

// The mean is cloned so no model shares data with the caller; with zero modes the basis and scales
// stay empty, otherwise the basis is the leading identity columns and each scale is 2.
zeq::LinearModel model(const cv::Mat_<float>& mean, int modes) {
  zeq::LinearModel m;
  m.mean = mean.clone();
  if (modes > 0) {
    m.basis = cv::Mat_<float>::eye(mean.rows, modes);
    m.modeScale = cv::Mat_<float>(modes, 1, 2.f);
  }
  return m;
}

// The three yaw sets differ only in the weight of their single stage (1e-4, 2e-4, -2e-4); all get
// the same classifier and shape model.
void fill(zeq::FaceTracker& t) {
  zeq::FaceModel& m = t.editModel();
  m.frontalRegressors = {stage(1e-4f)};
  m.positiveYawRegressors = {stage(2e-4f)};
  m.negativeYawRegressors = {stage(-2e-4f)};
  m.frontalClassifier = m.positiveYawClassifier = m.negativeYawClassifier = classifier();
  m.frontalShapeModel = m.positiveYawShapeModel = m.negativeYawShapeModel = model(referenceShape(), 2);
  m.hasFeatureParameters = true;
  // Nine values, 3 * kLandmarks; the reference model takes them with no modes, the deformation
  // model with two.
  const cv::Mat_<float> face = (cv::Mat_<float>(3 * kLandmarks, 1) << -20, -10, 5, 20, -10, 5, 0, 25, 0);
  m.referenceModel3D = model(face, 0);
  m.deformationModel3D = model(face, 2);
  m.hasModel3D = true;
  m.shape3DIndices = (cv::Mat_<int>(3, 1) << 0, 1, 2);
  m.firstEyeIndices = (cv::Mat_<int>(1, 1) << 0);
  m.secondEyeIndices = (cv::Mat_<int>(1, 1) << 1);
}

// Two stages of one depth-2 tree over three sample points.
zeq::ShapeRefinement refinement() {
  // Three rows of splits and thresholds and four leaf rows, the node and leaf counts of a full
  // depth-2 binary tree; each leaf holds 2 * kLandmarks values of 0.25.
  zeq::RegressionForest f;
  f.depth = 2;
  f.anchors = (cv::Mat_<int>(3, 1) << 0, 1, 2);
  f.offsets = (cv::Mat_<float>(3, 2) << 2, 0, 0, -3, 1, 1);
  f.splits = (cv::Mat_<int>(3, 2) << 0, 1, 1, 2, 2, 0);
  f.thresholds = (cv::Mat_<float>(3, 1) << 4, -10, 0);
  f.leaves = cv::Mat_<float>(4, 2 * kLandmarks, 0.25f);
  zeq::ShapeRefinement r;
  r.meanShape = referenceShape();
  r.stages = {f, f};
  return r;
}

bool save(const zeq::FaceTracker& t, const std::string& path) {
  if (t.save(path.c_str()) == 0) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// Copies at most keep bytes and writes only what was read, so a shorter source comes through
// whole; any open, write or close failure returns false.
bool cut(const std::string& from, const std::string& to, long keep) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  std::vector<char> bytes(static_cast<std::size_t>(keep));
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(bytes.data(), 1, got, out) == got;
  return std::fclose(out) == 0 && ok;
}

}  // namespace

// Exits 2 on wrong usage and 1 if any file failed; as ok is chained with &&, the first failure
// skips every later save.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  auto t = std::make_unique<zeq::FaceTracker>();
  fill(*t);
  ok = ok && save(*t, dir + "/valid.model");

  auto bad3D = std::make_unique<zeq::FaceTracker>();
  fill(*bad3D);
  // Index 7 lies beyond the three landmarks the model has.
  bad3D->editModel().shape3DIndices = (cv::Mat_<int>(3, 1) << 0, 1, 7);
  ok = ok && save(*bad3D, dir + "/bad-3d-index.model");

  auto bigWarp = std::make_unique<zeq::FaceTracker>();
  fill(*bigWarp);
  bigWarp->editModel().featureParameters.warpSize = cv::Size(2048, 2048);
  ok = ok && save(*bigWarp, dir + "/warp-2048.model");

  auto bare = std::make_unique<zeq::FaceTracker>();
  fill(*bare);
  zeq::FaceModel& bareModel = bare->editModel();
  // Both flags are cleared and the 3D and eye index lists released, leaving stages, classifiers
  // and shape models.
  bareModel.hasFeatureParameters = false;
  bareModel.hasModel3D = false;
  bareModel.shape3DIndices.release();
  bareModel.firstEyeIndices.release();
  bareModel.secondEyeIndices.release();
  ok = ok && save(*bare, dir + "/no-optional-sections.model");

  // Must follow the save of valid.model, which it truncates to its first 1000 bytes.
  ok = ok && cut(dir + "/valid.model", dir + "/cut-in-a-stage.model", 1000);

  auto refined = std::make_unique<zeq::FaceTracker>();
  fill(*refined);
  refined->editModel().refinement = refinement();
  ok = ok && save(*refined, dir + "/refined.model");

  // Default feature parameters and a two-mode linear model are written as standalone records, one
  // per file; a file that cannot be opened counts as a failure.
  zeq::FeatParameters p;
  FILE* f = std::fopen((dir + "/feature-parameters.bin").c_str(), "wb");
  ok = ok && f && zeq::writeFeatParameters(f, p) == 0;
  if (f) std::fclose(f);
  f = std::fopen((dir + "/linear-model.bin").c_str(), "wb");
  ok = ok && f && model(referenceShape(), 2).write(f) == 0;
  if (f) std::fclose(f);
  return ok ? 0 : 1;
}

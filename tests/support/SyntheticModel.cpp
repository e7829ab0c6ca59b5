/*
 * Builds a complete tracker model from the pose predictor's built-in reference face, for tests and
 * benchmarks. syntheticMeanShape places that face in the normalised frame, and fillSyntheticModel
 * derives every cascade stage, classifier and 2D shape model from that mean, drawing all random
 * weights from one RNG seeded by the options. The optional 3D section reuses the same reference
 * face, so a filled tracker's 3D models agree with its pose predictor. writeSyntheticModelDir
 * fills a fresh tracker, saves it, and can also place a face detector cascade beside it.
 */
#include "support/SyntheticModel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <Eigen/Core>

namespace zeq {
namespace testing {

namespace {

// Landmark count the 3D section assumes; together with kFirstDeformablePoint it fixes the
// deformable subset at 66 - 17 = 49 points, which is 147 values.
constexpr int kLandmarks = 66;
// Side of the square normalised frame; syntheticMeanShape centres the face on its midpoint, 64,
// 64.
constexpr int kFrameSize = 128;
constexpr float kEyeDistance = 40.f;
constexpr int kFirstDeformablePoint = 17;  // landmarks 17..65 form the deformable 3D subset

// Length of one landmark's feature block: cells per side, squared, times bins. For example, a
// patch of 24 with cells of 6 and 8 bins gives 4 * 4 * 8 = 128. It comes from a default
// FeatParameters, the same value fillSyntheticModel stores.
int blockLength() {
  const FeatParameters p;
  const int cells = p.patchSize / p.cellSize;
  return cells * cells * p.numBins;
}


// Values are drawn uniformly from [-scale, scale); each call advances the shared rng, so the order
// of calls decides which values each matrix gets.
cv::Mat_<float> uniformMat(int rows, int cols, float scale, cv::RNG& rng) {
  cv::Mat_<float> m(rows, cols);
  rng.fill(m, cv::RNG::UNIFORM, -scale, scale);
  return m;
}

// Gram-Schmidt (twice, for numerical safety) over the given columns followed by
// `extra` random ones; columns that collapse are replaced by new random ones.
cv::Mat_<float> orthonormalBasis(const std::vector<cv::Mat_<double>>& given, int rows, int extra, cv::RNG& rng) {
  std::vector<cv::Mat_<double>> done;
  // Removes v's projection onto every kept column, then normalises it. When the remainder's norm
  // is below 1e-9, it returns false and keeps nothing.
  const auto addColumn = [&](cv::Mat_<double> v) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& q : done) v -= q.dot(v) * q;
    }
    const double norm = cv::norm(v);
    if (norm < 1e-9) return false;
    done.push_back(v / norm);
    return true;
  };
  // Given columns are cloned because addColumn subtracts in place and would otherwise write into
  // the caller's matrices. A given column that collapses is simply dropped.
  for (const auto& g : given) addColumn(g.clone());
  // k advances only when a column is accepted, so exactly `extra` random columns are added. This
  // needs the kept given columns plus extra to be at most rows, or no further column can survive.
  for (int k = 0; k < extra;) {
    cv::Mat_<double> r(rows, 1);
    rng.fill(r, cv::RNG::NORMAL, 0.0, 1.0);
    if (addColumn(r)) ++k;
  }
  cv::Mat_<float> basis;
  // When nothing is kept, for example a modes3D of 0 with no given columns, the result is an empty
  // matrix rather than a rows x 0 one.
  if (done.empty()) return basis;
  basis.create(rows, static_cast<int>(done.size()));
  for (int c = 0; c < basis.cols; ++c) {
    for (int r = 0; r < rows; ++r) basis(r, c) = static_cast<float>(done[c](r));
  }
  return basis;
}

// Clones mean and basis so the model owns its data. An empty scales vector leaves modeScale
// unallocated, as for the 3D reference model.
LinearModel makeModel(const cv::Mat_<float>& mean, const cv::Mat_<float>& basis, const std::vector<float>& scales) {
  LinearModel m;
  m.mean = mean.clone();
  m.basis = basis.clone();
  if (!scales.empty()) {
    m.modeScale.create(static_cast<int>(scales.size()), 1);
    for (int k = 0; k < m.modeScale.rows; ++k) m.modeScale(k) = scales[k];
  }
  return m;
}

// 2D shape model: 4 similarity modes of the mean (never clamped) plus random non-rigid modes.
LinearModel makeShapeModel(const cv::Mat_<float>& mean, int shapeModes, cv::RNG& rng) {
  // The centroid is needed because the scale and rotation columns are measured from it; that makes
  // them orthogonal to the two translation columns before Gram-Schmidt runs.
  const int n = mean.rows / 2;
  double cx = 0, cy = 0;
  for (int i = 0; i < n; ++i) {
    cx += mean(2 * i);
    cy += mean(2 * i + 1);
  }
  cx /= n;
  cy /= n;
  std::vector<cv::Mat_<double>> similarity(4, cv::Mat_<double>());
  for (auto& column : similarity) column = cv::Mat_<double>::zeros(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    const double dx = mean(2 * i) - cx;
    const double dy = mean(2 * i + 1) - cy;
    // Columns 0 and 1 move every point in x and y. Column 2 scales about the centroid, and column
    // 3 turns each offset (dx, dy) by 90 degrees to (-dy, dx). All four are mutually orthogonal.
    similarity[0](2 * i) = 1.0;
    similarity[1](2 * i + 1) = 1.0;
    similarity[2](2 * i) = dx;
    similarity[2](2 * i + 1) = dy;
    similarity[3](2 * i) = -dy;
    similarity[3](2 * i + 1) = dx;
  }
  const int extra = std::max(0, shapeModes);
  const cv::Mat_<float> basis = orthonormalBasis(similarity, 2 * n, extra, rng);
  // The four similarity columns get scale 1e6 and every later column gets 2.0. With shapeModes 4
  // and no collapsed column, that is eight scales.
  std::vector<float> scales(4, 1e6f);
  scales.resize(static_cast<std::size_t>(basis.cols), 2.0f);
  return makeModel(mean, basis, scales);
}

// Copies the column data of referenceShape and offset into their Eigen counterparts. It must run
// after both are final, since later edits to the cv matrices do not reach the copies.
void setEigenCopies(LinearShapeRegressor& stage) {
  stage.referenceShapeCopy =
      Eigen::Map<const Eigen::MatrixXf>(stage.referenceShape.ptr<float>(0), stage.referenceShape.rows, 1);
  stage.offsetCopy = Eigen::Map<const Eigen::MatrixXf>(stage.offset.ptr<float>(0), stage.offset.rows, 1);
}

// Builds one cascade stage with the mean as its reference. Mix weights span 4n + 1 inputs and
// feature weights span one block length per row. They are zeros by default and uniform within
// ±1e-4 when realistic.
LinearShapeRegressor makeStage(const cv::Mat_<float>& mean, bool realistic, cv::RNG& rng) {
  const int rows = mean.rows;  // 2n
  const int n = rows / 2;
  LinearShapeRegressor stage;
  stage.referenceShape = mean.clone();
  if (realistic) {
    stage.mixMatrix = uniformMat(rows, 4 * n + 1, 1e-4f, rng);
    stage.featureMatrix = uniformMat(rows, blockLength(), 1e-4f, rng);
    stage.offset = uniformMat(rows, 1, 1e-4f, rng);
  } else {
    stage.mixMatrix = cv::Mat_<float>::zeros(rows, 4 * n + 1);
    stage.featureMatrix = cv::Mat_<float>::zeros(rows, blockLength());
    stage.offset = cv::Mat_<float>::zeros(rows, 1);
  }
  setEigenCopies(stage);
  return stage;
}

// Uses an n x n identity mix with one row per landmark. Every row's offset is the given constant,
// and the feature weights are zero unless realistic.
LinearShapeClassifier makeClassifier(const cv::Mat_<float>& mean, float offset, bool realistic, cv::RNG& rng) {
  const int n = mean.rows / 2;
  LinearShapeClassifier c;
  c.referenceShape = mean.clone();
  c.mixMatrix = cv::Mat_<float>::eye(n, n);
  c.featureMatrix = realistic ? uniformMat(n, blockLength(), 1e-4f, rng) : cv::Mat_<float>::zeros(n, blockLength());
  c.offset = cv::Mat_<float>(n, 1, offset);
  return c;
}

// Returns an inclusive column of consecutive integers: indexRange(36, 41) has six rows, 36 to 41.
cv::Mat_<int> indexRange(int first, int last) {
  cv::Mat_<int> m(last - first + 1, 1);
  for (int i = first; i <= last; ++i) m(i - first) = i;
  return m;
}

}  // namespace

// The pose predictor's built-in reference face as an interleaved column (x, y, z per point).
cv::Mat_<float> interleavedReference3D() {
  // referenceShape is planar: all x values, then all y, then all z. For point i of n, x sits at i,
  // y at n + i and z at 2n + i; they are written to 3i, 3i + 1 and 3i + 2.
  const cv::Mat_<float> planar = FacePosePredictor().referenceShape;
  const int n = planar.rows / 3;
  cv::Mat_<float> out(3 * n, 1);
  for (int i = 0; i < n; ++i) {
    out(3 * i) = planar(i);
    out(3 * i + 1) = planar(n + i);
    out(3 * i + 2) = planar(2 * n + i);
  }
  return out;
}

cv::Mat_<float> syntheticMeanShape() {
  const cv::Mat_<float> planar = FacePosePredictor().referenceShape;
  const int n = planar.rows / 3;
  cv::Mat_<float> shape(2 * n, 1);
  // Landmarks 36..47 are read below as the two eyes, so a face with fewer than 48 points cannot be
  // placed.
  if (n < 48) {
    // Without the reference face there is nothing sensible to build from.
    return cv::Mat_<float>();
  }
  // Each eye centre averages six points, 36..41 and 42..47, taking the frontal view by dropping z.
  double e1x = 0, e1y = 0, e2x = 0, e2y = 0;
  for (int i = 36; i < 42; ++i) {
    e1x += planar(i) / 6.0;
    e1y += planar(n + i) / 6.0;
    e2x += planar(i + 6) / 6.0;
    e2y += planar(n + i + 6) / 6.0;
  }
  // Worked example: eye centres 20 units apart give scale 40 / 20 = 2. The bounding-box centre
  // then lands on 64, 64, and every other point at 64 plus twice its offset from that centre.
  const double scale = kEyeDistance / std::hypot(e2x - e1x, e2y - e1y);
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  for (int i = 0; i < n; ++i) {
    minX = std::min<double>(minX, planar(i));
    maxX = std::max<double>(maxX, planar(i));
    minY = std::min<double>(minY, planar(n + i));
    maxY = std::max<double>(maxY, planar(n + i));
  }
  const double cx = 0.5 * (minX + maxX);
  const double cy = 0.5 * (minY + maxY);
  for (int i = 0; i < n; ++i) {
    shape(2 * i) = static_cast<float>(kFrameSize / 2.0 + scale * (planar(i) - cx));
    shape(2 * i + 1) = static_cast<float>(kFrameSize / 2.0 + scale * (planar(n + i) - cy));
  }
  return shape;
}

void fillSyntheticModel(zeq::FaceTracker& tracker, const SyntheticModelOptions& options) {
  // Every random draw below comes from this one generator in a fixed order, so equal options give
  // identical models; reordering the calls changes all later weights.
  cv::RNG rng(options.seed);
  const cv::Mat_<float> mean = syntheticMeanShape();
  // A negative stage count is treated as zero, which leaves all three cascades empty.
  const int stages = std::max(0, options.stages);
  FaceModel& m = tracker.editModel();

  std::vector<LinearShapeRegressor>* cascades[3] = {&m.frontalRegressors, &m.positiveYawRegressors,
                                                    &m.negativeYawRegressors};
  for (auto* cascade : cascades) {
    cascade->clear();
    for (int s = 0; s < stages; ++s) cascade->push_back(makeStage(mean, options.realisticSize, rng));
  }
  m.eyeRegressors.clear();

  m.frontalClassifier = makeClassifier(mean, options.classifierOffset, options.realisticSize, rng);
  m.positiveYawClassifier = makeClassifier(mean, options.classifierOffset, options.realisticSize, rng);
  m.negativeYawClassifier = makeClassifier(mean, options.classifierOffset, options.realisticSize, rng);

  m.frontalShapeModel = makeShapeModel(mean, options.shapeModes, rng);
  m.positiveYawShapeModel = makeShapeModel(mean, options.shapeModes, rng);
  m.negativeYawShapeModel = makeShapeModel(mean, options.shapeModes, rng);

  m.featureParameters = FeatParameters();
  m.hasFeatureParameters = options.withFeatureParameters;

  // The 3D members are reset first, so a fill with with3D false leaves no 3D data from an earlier
  // fill.
  m.referenceModel3D = LinearModel();
  m.deformationModel3D = LinearModel();
  m.shape3DIndices.release();
  m.hasModel3D = options.with3D;
  if (options.with3D) {
    const cv::Mat_<float> reference = interleavedReference3D();
    m.referenceModel3D = makeModel(reference, cv::Mat_<float>(), {});
    // There are 66 - 17 = 49 deformable points. The subset is rows 51..197 of the 198-value
    // reference, so the deformable mean equals the reference on exactly those points.
    const int deformable = kLandmarks - kFirstDeformablePoint;
    const cv::Mat_<float> subset = reference.rowRange(3 * kFirstDeformablePoint, 3 * kLandmarks).clone();
    // With no given columns, the basis is modes3D random orthonormal columns of 147 rows, each
    // scaled 1.0. A modes3D of 0 gives an empty basis and no modeScale.
    const cv::Mat_<float> basis = orthonormalBasis({}, 3 * deformable, std::max(0, options.modes3D), rng);
    m.deformationModel3D = makeModel(subset, basis, std::vector<float>(basis.cols, 1.0f));
    // A loaded model hands its reference to the pose predictor; keep the filled tracker equivalent.
    m.posePredictor.setShape(reference);
  }

  // The eye index lists are either set to the inclusive ranges or released, so none survives from
  // an earlier fill.
  if (options.withEyeIndices) {
    m.firstEyeIndices = indexRange(36, 41);
    m.secondEyeIndices = indexRange(42, 47);
  } else {
    m.firstEyeIndices.release();
    m.secondEyeIndices.release();
  }
  // The starting shape is the 2D mean itself. init is called after any setShape above, in that
  // order.
  m.initialShape = mean.clone();
  // A loaded model arrives with its pose predictor prepared.
  m.posePredictor.init();
}

// Returns -1 when saving fails or the cascade cannot be copied. The error_code form keeps
// copy_file from throwing, and an existing face.xml is overwritten.
int writeSyntheticModelDir(const std::string& dir, const SyntheticModelOptions& options, bool withFaceDetector) {
  auto tracker = std::make_unique<FaceTracker>();
  fillSyntheticModel(*tracker, options);
  if (tracker->save((dir + "/zeqTracker.model").c_str()) != 0) return -1;
  if (withFaceDetector) {
    std::error_code ec;
    std::filesystem::copy_file("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
                               dir + "/face.xml", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return -1;
  }
  return 0;
}

}  // namespace testing
}  // namespace zeq

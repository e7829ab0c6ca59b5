/*
 * Evaluates and serialises one regression-forest stage. trees() derives the tree count from the
 * threshold rows and depth. isValidFor checks every size, index and value against n landmarks. On
 * each frame sample reads one pixel per sample point, and addIncrement walks each tree with leafOf
 * and sums the reached leaves into the shape. sample and leafOf index without bounds checks, so
 * isValidFor must have passed before they run. read checks only the depth.
 */
#include "engine/regression/RegressionForest.h"

#include <cmath>
#include <cstdint>

#include "engine/common/EngineHelpers.h"
#include "engine/model/MatrixRecord.h"
#include "engine/model/RecordFile.h"

namespace zeq {

namespace {

// Bounds of a stage that a reader accepts; real stages are far inside them,
// and the caps keep a corrupt word from announcing absurd work per frame.
constexpr int kMaxDepth = 10;
// With depth at most 10 and at most 4096 trees, counts stay well inside int.
constexpr int kMaxTrees = 4096;
constexpr int kMaxPoints = 4096;

bool hasShape(const cv::Mat& m, int rows, int cols) {
  return m.rows == rows && m.cols == cols && m.isContinuous();
}

}  // namespace

int RegressionForest::trees() const {
  // Checking depth first keeps the shift in range and rules out division by zero when depth is 0.
  if (depth < 1 || depth > kMaxDepth || thresholds.rows <= 0) return 0;
  // Depth 5 gives 31 splits per tree, so 310 threshold rows mean 10 trees. Any partial tree left
  // over is dropped here and then fails the threshold shape check in isValidFor.
  return thresholds.rows / splitsPerTree();
}

bool RegressionForest::isValidFor(int n) const {
  if (n < 1 || depth < 1 || depth > kMaxDepth) return false;
  const int P = points();
  const int T = trees();
  if (P < 1 || P > kMaxPoints || T < 1 || T > kMaxTrees) return false;
  const std::int64_t splitCount = static_cast<std::int64_t>(T) * splitsPerTree();
  const std::int64_t leafCount = static_cast<std::int64_t>(T) * leavesPerTree();
  if (!hasShape(anchors, P, 1) || !hasShape(offsets, P, 2)) return false;
  if (!hasShape(splits, static_cast<int>(splitCount), 2) || !hasShape(thresholds, static_cast<int>(splitCount), 1))
    return false;
  if (!hasShape(leaves, static_cast<int>(leafCount), 2 * n)) return false;
  if (!detail::validIndexList(anchors, n)) return false;
  const int* s = splits.ptr<int>(0);
  // Each split row names two sample points, and both must be valid point indices.
  for (std::int64_t i = 0; i < 2 * splitCount; ++i) {
    if (s[i] < 0 || s[i] >= P) return false;
  }
  return detail::allFinite(offsets) && detail::allFinite(thresholds) && detail::allFinite(leaves);
}

void RegressionForest::sample(const cv::Mat& image, const float* shape, float a, float b,
                              unsigned char* pixels) const {
  const int P = points();
  for (int p = 0; p < P; ++p) {
    const int k = anchors(p);
    const float ox = offsets(p, 0);
    const float oy = offsets(p, 1);
    // The offset is rotated and scaled by [a -b; b a] and then added to its anchor landmark. With
    // a = 2, b = 0, an offset (3, 1) becomes (6, 2).
    const float x = shape[2 * k] + a * ox - b * oy;
    const float y = shape[2 * k + 1] + b * ox + a * oy;
    // floor(x + 0.5) rounds halves upward, so -0.4 lands on pixel 0 and counts as inside.
    const int ix = detail::truncToInt(std::floor(x + 0.5f));
    const int iy = detail::truncToInt(std::floor(y + 0.5f));
    const bool inside = ix >= 0 && iy >= 0 && ix < image.cols && iy < image.rows;
    pixels[p] = inside ? image.at<unsigned char>(iy, ix) : 0;
  }
}

int RegressionForest::leafOf(int t, const unsigned char* pixels) const {
  const int internal = splitsPerTree();
  const int* s = splits.ptr<int>(t * internal);
  const float* thr = thresholds.ptr<float>(t * internal);
  int node = 0;
  while (node < internal) {
    const float diff = static_cast<float>(pixels[s[2 * node]]) - static_cast<float>(pixels[s[2 * node + 1]]);
    // The children of node i are 2i + 1 (taken when diff > threshold) and 2i + 2. At depth 2 there
    // are 3 splits: node 0 leads to 1 or 2, node 1 to 3 or 4, and node 2 to 5 or 6. Subtracting 3
    // gives leaves 0 to 3.
    node = 2 * node + (diff > thr[node] ? 1 : 2);
  }
  return node - internal;
}

void RegressionForest::addIncrement(const unsigned char* pixels, float* shape) const {
  const int T = trees();
  const int L = leavesPerTree();
  const int n2 = leaves.cols;
  for (int t = 0; t < T; ++t) {
    // The leaves of tree t start at row t * leavesPerTree.
    const float* leaf = leaves.ptr<float>(t * L + leafOf(t, pixels));
    for (int j = 0; j < n2; ++j) shape[j] += leaf[j];
  }
}

int RegressionForest::write(FILE* f) const {
  if (!f) return -1;
  if (!io::writeInt(f, depth)) return -1;
  if (io::writeMat(anchors, f) != 0 || io::writeMat(offsets, f) != 0) return -1;
  if (io::writeMat(splits, f) != 0 || io::writeMat(thresholds, f) != 0) return -1;
  return io::writeMat(leaves, f);
}

int RegressionForest::read(io::Reader& in) {
  if (!in.valid()) return -1;
  std::int32_t d = 0;
  // Depth is validated before any matrix is read. The matrices themselves are left for isValidFor
  // to check.
  if (!in.readInt(d) || d < 1 || d > kMaxDepth) return -1;
  depth = d;
  if (io::readMat(anchors, in) != 0 || io::readMat(offsets, in) != 0) return -1;
  if (io::readMat(splits, in) != 0 || io::readMat(thresholds, in) != 0) return -1;
  return io::readMat(leaves, in);
}

}  // namespace zeq

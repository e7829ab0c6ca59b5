/*
 * Runs a sequence of regression-forest stages on a shape in the normalised frame. Before each
 * stage, the similarity from meanShape to the current shape is recomputed, so that the stage's
 * sample offsets follow the shape as earlier stages have moved it. The forest samples pixels at
 * those offsets and adds its increment in place. read and write store the mean shape, then a stage
 * count, then each stage.
 */
#include "engine/regression/ShapeRefinement.h"

#include <algorithm>
#include <cstdint>

#include "engine/common/EngineHelpers.h"
#include "engine/model/RecordFile.h"
#include "engine/regression/geometry.h"

namespace zeq {

namespace {

// A handful of stages is the design; more in a file means a corrupt count.
constexpr int kMaxStages = 16;

}  // namespace

bool ShapeRefinement::isValidFor(int n) const {
  if (n < 1 || meanShape.rows != 2 * n || meanShape.cols != 1 || !meanShape.isContinuous()) return false;
  // A stage count above the cap is rejected even when every stage is individually valid.
  if (!detail::allFinite(meanShape) || stages.size() > static_cast<std::size_t>(kMaxStages)) return false;
  return std::all_of(stages.begin(), stages.end(), [n](const RegressionForest& s) { return s.isValidFor(n); });
}

void ShapeRefinement::similarityTo(const float* shape, float& a, float& b) const {
  // A header over the caller's values: no copy, no allocation.
  const cv::Mat_<float> current(meanShape.rows, 1, const_cast<float*>(shape));
  cv::Matx23f M;
  a = 1.f;
  b = 0.f;
  // If the alignment fails, a = 1 and b = 0 remain, and offsets are applied unrotated and
  // unscaled.
  if (!geo::alignPoints2dTo(meanShape, current, M)) return;
  a = M(0, 0);
  b = M(1, 0);
}

void ShapeRefinement::apply(const cv::Mat& image, cv::Mat_<float>& shape, Workspace& work, int count) const {
  // Only an 8-bit single-channel image is sampled. Anything else leaves shape untouched.
  if (stages.empty() || image.empty() || image.type() != CV_8UC1) return;
  const int n = meanShape.rows / 2;
  if (shape.rows != 2 * n || shape.cols != 1 || !shape.isContinuous()) return;
  // With count 0 no stage runs, and a count larger than the number of stages is clamped.
  const std::size_t last = count < 0 ? stages.size() : std::min(stages.size(), static_cast<std::size_t>(count));
  float* s = shape.ptr<float>(0);
  for (std::size_t k = 0; k < last; ++k) {
    const RegressionForest& stage = stages[k];
    // Grows to the largest stage once; later frames reuse the buffer.
    if (work.pixels.size() < static_cast<std::size_t>(stage.points()))
      work.pixels.resize(static_cast<std::size_t>(stage.points()));
    float a = 1.f, b = 0.f;
    // Recomputed for every stage, because the previous stage has already moved the points.
    similarityTo(s, a, b);
    stage.sample(image, s, a, b, work.pixels.data());
    stage.addIncrement(work.pixels.data(), s);
  }
}

int ShapeRefinement::write(FILE* f) const {
  if (!f || stages.size() > static_cast<std::size_t>(kMaxStages)) return -1;
  if (io::writeFloatColumn(meanShape, f) != 0) return -1;
  if (!io::writeInt(f, static_cast<std::int32_t>(stages.size()))) return -1;
  for (const auto& stage : stages) {
    if (stage.write(f) != 0) return -1;
  }
  return 0;
}

int ShapeRefinement::read(io::Reader& in) {
  if (!in.valid()) return -1;
  if (io::readFloatColumn(meanShape, in) != 0) return -1;
  std::int32_t count = 0;
  // A count of 0 is accepted and yields an empty refinement.
  if (!in.readInt(count) || count < 0 || count > kMaxStages) return -1;
  stages.assign(static_cast<std::size_t>(count), RegressionForest());
  for (auto& stage : stages) {
    if (stage.read(in) != 0) return -1;
  }
  return 0;
}

}  // namespace zeq

#include "engine/regression/ShapeRefinement.h"

#include <algorithm>
#include <cstdint>

#include "engine/common/EngineHelpers.h"
#include "engine/model/RecordFile.h"

namespace zeq {

namespace {

// A handful of stages is the design; more in a file means a corrupt count.
constexpr int kMaxStages = 16;

}  // namespace

bool ShapeRefinement::isValidFor(int n) const {
  if (n < 1 || meanShape.rows != 2 * n || meanShape.cols != 1 || !meanShape.isContinuous()) return false;
  if (!detail::allFinite(meanShape) || stages.size() > static_cast<std::size_t>(kMaxStages)) return false;
  return std::all_of(stages.begin(), stages.end(), [n](const RegressionForest& s) { return s.isValidFor(n); });
}

void ShapeRefinement::similarityTo(const float* shape, float& a, float& b) const {
  const int n = meanShape.rows / 2;
  const float* m = meanShape.ptr<float>(0);
  double mx = 0, my = 0, sx = 0, sy = 0;
  for (int i = 0; i < n; ++i) {
    mx += m[2 * i];
    my += m[2 * i + 1];
    sx += shape[2 * i];
    sy += shape[2 * i + 1];
  }
  mx /= n;
  my /= n;
  sx /= n;
  sy /= n;
  double dot = 0, cross = 0, norm = 0;
  for (int i = 0; i < n; ++i) {
    const double px = m[2 * i] - mx, py = m[2 * i + 1] - my;
    const double qx = shape[2 * i] - sx, qy = shape[2 * i + 1] - sy;
    dot += px * qx + py * qy;
    cross += px * qy - py * qx;
    norm += px * px + py * py;
  }
  a = 1.f;
  b = 0.f;
  if (norm > 1e-12) {
    a = static_cast<float>(dot / norm);
    b = static_cast<float>(cross / norm);
  }
}

void ShapeRefinement::apply(const cv::Mat& image, cv::Mat_<float>& shape, Workspace& work, int count) const {
  if (stages.empty() || image.empty() || image.type() != CV_8UC1) return;
  const int n = meanShape.rows / 2;
  if (shape.rows != 2 * n || shape.cols != 1 || !shape.isContinuous()) return;
  const std::size_t last = count < 0 ? stages.size() : std::min(stages.size(), static_cast<std::size_t>(count));
  float* s = shape.ptr<float>(0);
  for (std::size_t k = 0; k < last; ++k) {
    const RegressionForest& stage = stages[k];
    // Grows to the largest stage once; later frames reuse the buffer.
    if (work.pixels.size() < static_cast<std::size_t>(stage.points()))
      work.pixels.resize(static_cast<std::size_t>(stage.points()));
    float a = 1.f, b = 0.f;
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
  if (!in.readInt(count) || count < 0 || count > kMaxStages) return -1;
  stages.assign(static_cast<std::size_t>(count), RegressionForest());
  for (auto& stage : stages) {
    if (stage.read(in) != 0) return -1;
  }
  return 0;
}

}  // namespace zeq

/*
 * Projects vectors onto a linear model and rebuilds them from it. The model is a mean column, a
 * row-major basis and per-mode limits. The OpenCV buffers are mapped as Eigen views, so the
 * products allocate nothing beyond the output. project and reconstruct wrap projectInto and
 * reconstructInto, which reject inputs of the wrong length. When out shares the input's buffer,
 * they switch to the allocating form. write stores D, K and then the three float blocks in that
 * order, and read(io::Reader&) checks the counts before it sizes the members and fills them in the
 * same order.
 */
#include "engine/regression/LinearModel.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "engine/model/MatrixRecord.h"
#include "engine/model/RecordFile.h"

namespace zeq {

namespace {
using ConstColumn = Eigen::Map<const Eigen::VectorXf>;
using Column = Eigen::Map<Eigen::VectorXf>;
using ConstRowMajor = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// True when m is one contiguous block of exactly count floats; a zero count needs no data, so an
// empty p matches a model with no modes.
bool holds(const cv::Mat_<float>& m, int count) {
  return m.isContinuous() && static_cast<int>(m.total()) == count && (count == 0 || m.data);
}

// A zero count skips the call entirely, so an empty matrix's buffer is never touched.
bool writeFloats(const cv::Mat_<float>& m, std::size_t count, FILE* f) {
  return count == 0 || std::fwrite(m.ptr(0), sizeof(float), count, f) == count;
}

bool readFloats(cv::Mat_<float>& m, std::size_t count, io::Reader& in) {
  return count == 0 || in.read(m.ptr(0), sizeof(float), count) == count;
}
}  // namespace

// Empty members pass. With mean D x 1, basis must be D x K unless it has no columns, and modeScale
// must have exactly K rows. For example, mean 10 x 1, basis 10 x 3 and modeScale 3 x 1 pass, while
// modeScale 2 x 1 fails.
bool LinearModel::consistent() const {
  const auto contiguous = [](const cv::Mat_<float>& m) { return m.empty() || m.isContinuous(); };
  return mean.cols <= 1 && (basis.cols == 0 || basis.rows == mean.rows) && modeScale.rows == basis.cols &&
         modeScale.cols <= 1 && contiguous(mean) && contiguous(basis) && contiguous(modeScale);
}

bool LinearModel::projectInto(const cv::Mat_<float>& v, cv::Mat_<float>& out) const {
  const int d = dimension();
  const int k = modes();
  if (!holds(v, d) || basis.rows != d || d == 0) return false;
  // When out is v itself, writing K values into it while v is still being read would corrupt the
  // input, so the result goes to a fresh matrix that out then takes over.
  if (out.data != nullptr && out.data == v.data) {
    out = project(v);
    return true;
  }
  out.create(k, 1);
  ConstRowMajor b(basis.ptr<float>(0), d, k);
  // v - mean is formed first, then multiplied; shapes of the usual sizes keep
  // the difference on the stack.
  constexpr int kStackValues = 512;
  alignas(64) float stackDiff[kStackValues];
  std::vector<float> heapDiff;
  float* diff = stackDiff;
  // Above 512 values the difference moves to a heap vector; a 136-value shape of 68 points, for
  // example, stays on the stack.
  if (d > kStackValues) {
    heapDiff.resize(static_cast<std::size_t>(d));
    diff = heapDiff.data();
  }
  Column(diff, d) = ConstColumn(v.ptr<float>(0), d) - ConstColumn(mean.ptr<float>(0), d);
  // Each output entry is one basis column dotted with v - mean; noalias lets Eigen write straight
  // into out.
  Column(out.ptr<float>(0), k).noalias() = b.transpose() * ConstColumn(diff, d);
  return true;
}

cv::Mat_<float> LinearModel::project(const cv::Mat_<float>& v) const {
  cv::Mat_<float> p;
  if (!projectInto(v, p)) return cv::Mat_<float>();
  return p;
}

bool LinearModel::reconstructInto(const cv::Mat_<float>& p, cv::Mat_<float>& out) const {
  const int d = dimension();
  const int k = modes();
  if (!holds(p, k) || basis.rows != d || d == 0) return false;
  // Same aliasing guard as projectInto: p must not be overwritten while it is being read.
  if (out.data != nullptr && out.data == p.data) {
    out = reconstruct(p);
    return true;
  }
  out.create(d, 1);
  ConstRowMajor b(basis.ptr<float>(0), d, k);
  // basis p first, then the mean added element by element.
  Column t(out.ptr<float>(0), d);
  // With K = 0 the product runs over zero columns and yields zeros, so out becomes the mean; p
  // then holds no data, hence the null pointer.
  t.noalias() = b * ConstColumn(k ? p.ptr<float>(0) : nullptr, k);
  const float* m = mean.ptr<float>(0);
  for (int i = 0; i < d; ++i) t[i] = m[i] + t[i];
  return true;
}

cv::Mat_<float> LinearModel::reconstruct(const cv::Mat_<float>& p) const {
  cv::Mat_<float> v;
  if (!reconstructInto(p, v)) return cv::Mat_<float>();
  return v;
}

// Also returns -1 when modeScale does not hold K values. With factor 3 and modeScale 0.5 the bound
// is 1.5, so 2.0 becomes 1.5 and -4 becomes -1.5. A NaN fails the comparison and stays as it is.
int LinearModel::clamp(cv::Mat_<float>& p, float factor) const {
  const int k = modes();
  if (static_cast<int>(p.total()) != k || modeScale.total() != static_cast<size_t>(k)) return -1;
  for (int i = 0; i < k; ++i) {
    float& value = p(i);
    const float bound = factor * modeScale(i);
    if (std::abs(value) > bound) value = value > 0 ? bound : -bound;
  }
  return 0;
}

int LinearModel::write(FILE* f) const {
  const auto contiguous = [](const cv::Mat_<float>& m) { return m.empty() || m.isContinuous(); };
  if (!f || !contiguous(mean) || !contiguous(basis) || !contiguous(modeScale)) return -1;
  // D and K come from mean's rows and basis's columns, and every float count written below follows
  // from them.
  const std::int32_t d = mean.rows;
  const std::int32_t k = basis.cols;
  if (std::fwrite(&d, sizeof(d), 1, f) != 1) return -1;
  if (std::fwrite(&k, sizeof(k), 1, f) != 1) return -1;
  if (!writeFloats(mean, static_cast<std::size_t>(d), f)) return -1;
  if (!writeFloats(basis, static_cast<std::size_t>(d) * static_cast<std::size_t>(k), f)) return -1;
  if (!writeFloats(modeScale, static_cast<std::size_t>(k), f)) return -1;
  return 0;
}

int LinearModel::read(FILE* f) { return io::readRecord(f, *this); }

int LinearModel::read(io::Reader& in) {
  if (!in.valid()) return -1;
  std::int32_t d = 0;
  std::int32_t k = 0;
  if (!in.readInt(d) || !in.readInt(k)) return -1;
  // Negative counts are refused before any size arithmetic. The total is formed in 64 bits so that
  // D * K cannot overflow, and io::plausibleCount must accept it before anything is allocated.
  if (d < 0 || k < 0) return -1;
  const std::int64_t total = std::int64_t(d) + std::int64_t(d) * k + k;
  if (std::int64_t(d) * k > io::kMaxRecordElements || !io::plausibleCount(in, total, sizeof(float))) return -1;
  // A zero extent releases the member instead of creating a matrix, so a model with K = 0 ends
  // with an empty basis and an empty modeScale.
  const auto sized = [](cv::Mat_<float>& m, int rows, int cols) {
    if (rows == 0 || cols == 0) m.release(); else m.create(rows, cols);
  };
  sized(mean, d, 1);
  sized(basis, d, k);
  sized(modeScale, k, 1);
  if (!readFloats(mean, static_cast<std::size_t>(d), in)) return -1;
  if (!readFloats(basis, static_cast<std::size_t>(d) * static_cast<std::size_t>(k), in)) return -1;
  if (!readFloats(modeScale, static_cast<std::size_t>(k), in)) return -1;
  return 0;
}

int LinearModel::save(const char* path) const { return io::saveRecord(path, *this); }

int LinearModel::load(const char* path) { return io::loadRecord(path, *this); }

}  // namespace zeq

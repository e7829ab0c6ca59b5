/*
 * Applies one stage of linear shape regression: a descriptor sampled at the current shape becomes
 * an increment added to the shape's 2n interleaved coordinates. mode reads the matrix sizes to
 * choose one of three layouts: a global projection of the whole descriptor, per-landmark
 * predictions mixed across landmarks, or those predictions plus the shape's deviation from
 * referenceShape. computeUpdate does the arithmetic in that layout. predict and predictInPlace can
 * first align the shape to referenceShape and map the result back. read fills the four matrices
 * and then the Eigen copies that LocalWithShape relies on, so a stage must be read or refreshed
 * before it predicts.
 */
#include "engine/regression/LinearShapeRegressor.h"

#include <cstdint>

#include "engine/common/EigenViews.h"
#include "engine/model/MatrixRecord.h"
#include "engine/model/RecordFile.h"
#include "engine/regression/geometry.h"

namespace zeq {

namespace {
// Views of the OpenCV buffers: ConstMatrixView, ConstVectorView, VectorView, matrixView.
using namespace detail;
using Mode = LinearShapeRegressor::Mode;

// A non-positive length never matches, so an empty offset cannot pass as a zero-length column.
bool isColumn(const cv::Mat_<float>& m, std::int64_t length) {
  return length > 0 && m.rows == length && m.cols == 1 && m.isContinuous();
}

// Zero or negative requested sizes never match, so an empty matrix cannot stand in for a stage
// with no rows.
bool hasSize(const cv::Mat_<float>& m, std::int64_t rows, std::int64_t cols) {
  return rows > 0 && cols > 0 && m.rows == rows && m.cols == cols;
}

// The mode the matrix shapes ask for, before checking that all sizes agree.
// The tests run in a fixed order: a feature matrix spanning the whole
// descriptor always means the global mode.
Mode requestedMode(const LinearShapeRegressor& r, std::int64_t n, std::int64_t D) {
  if (n <= 0 || D <= 0) return Mode::None;
  if (r.featureMatrix.cols == D) return Mode::Global;
  // For n = 68, a Local mix has 136 columns and a LocalWithShape mix has 273: 136 local
  // predictions, 136 shape deviations and one constant.
  if (r.mixMatrix.cols == 2 * n) return Mode::Local;
  if (r.mixMatrix.cols == 4 * n + 1) return Mode::LocalWithShape;
  return Mode::None;
}

// u[2i], u[2i + 1]: landmark i's two weight rows (first f columns) applied to
// its own descriptor block.
void localPredictions(const ConstMatrixView& F, const ConstVectorView& d, Eigen::Index n, Eigen::Index f,
                      float* u) {
  // f is D / n in integer division, so it is 0 when the descriptor has fewer values than
  // landmarks, and every prediction is then zero.
  if (f == 0) {
    for (Eigen::Index j = 0; j < 2 * n; ++j) u[j] = 0.f;
    return;
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    // Landmark i owns values [i*f, i*f + f) of the descriptor. With n = 68 and D = 8704, f = 128
    // and landmark 3 reads values 384 to 511. Columns of F beyond f are ignored.
    const auto block = d.segment(i * f, f);
    u[2 * i] = F.row(2 * i).head(f).dot(block.transpose());
    u[2 * i + 1] = F.row(2 * i + 1).head(f).dot(block.transpose());
  }
}

}  // namespace

LinearShapeRegressor::Mode LinearShapeRegressor::mode(int n, int D) const {
  // Computed in 64 bits so that doubling a large n cannot overflow int.
  const std::int64_t n2 = 2 * static_cast<std::int64_t>(n);
  const Mode requested = requestedMode(*this, n, D);
  switch (requested) {
    case Mode::Global: {
      // Global computes mix (F d + offset), so F is k x D, offset holds k values and mix is 2n x
      // k, with k taken from F's rows.
      const int k = featureMatrix.rows;
      const bool ok = hasSize(featureMatrix, k, D) && isColumn(offset, k) && hasSize(mixMatrix, n2, k);
      return ok ? requested : Mode::None;
    }
    case Mode::Local: {
      // Any descriptor values past n*f are ignored. Extra rows of F beyond 2n are allowed and
      // never read.
      const int f = D / n;
      const bool ok = hasSize(mixMatrix, n2, n2) && featureMatrix.rows >= n2 && featureMatrix.cols >= f &&
                      isColumn(offset, n2);
      return ok ? requested : Mode::None;
    }
    case Mode::LocalWithShape: {
      const int f = D / n;
      // Here F must have exactly 2n rows. The Eigen copies must also hold 2n values, which they do
      // only after refreshCopies has run on a non-empty referenceShape and offset.
      const bool ok = hasSize(mixMatrix, n2, 2 * n2 + 1) && featureMatrix.rows == n2 && featureMatrix.cols >= f &&
                      isColumn(offset, n2) && referenceShapeCopy.size() == n2 && offsetCopy.size() == n2;
      return ok ? requested : Mode::None;
    }
    case Mode::None:
      break;
  }
  return Mode::None;
}

// Builds a fresh Workspace on every call. Per-frame callers keep a Workspace and use the other
// overload, so the buffers are reused.
void LinearShapeRegressor::computeUpdate(const cv::Mat_<float>& descriptor, cv::Mat_<float>& shape) const {
  Workspace work;
  computeUpdate(descriptor, shape, work);
}

void LinearShapeRegressor::computeUpdate(const cv::Mat_<float>& descriptor, cv::Mat_<float>& shape,
                                         Workspace& work) const {
  // Only a contiguous column of whole points can be updated in place.
  if (shape.cols != 1 || shape.rows % 2 != 0 || !shape.isContinuous()) return;
  const int n = shape.rows / 2;
  // A descriptor that is not a contiguous column gives D = 0. requestedMode then answers None, and
  // the call changes nothing.
  const int D = (descriptor.cols == 1 && descriptor.isContinuous()) ? descriptor.rows : 0;

  // This is the only inconsistency that gets reported. Every other size mismatch falls through to
  // mode and returns silently.
  if (requestedMode(*this, n, D) == Mode::LocalWithShape && featureMatrix.rows != 2 * n) {
    // A broken model must not take the host down; the stage is skipped instead.
    std::printf("Unsupported regression matrix\n");
    return;
  }
  const Mode m = mode(n, D);
  if (m == Mode::None) return;

  const Eigen::Index n2 = 2 * static_cast<Eigen::Index>(n);
  // s writes straight into shape's memory, so the additions below update the caller's matrix.
  VectorView s(shape.ptr<float>(0), n2);
  const ConstVectorView d(descriptor.ptr<float>(0), D);
  const ConstMatrixView F = matrixView(featureMatrix);
  const ConstMatrixView mix = matrixView(mixMatrix);
  // Resizing an Eigen vector to its current size keeps the allocation, so a kept Workspace stops
  // allocating after its first call.
  work.increment.resize(n2);

  switch (m) {
    case Mode::Global: {
      work.work.resize(featureMatrix.rows);
      work.work.noalias() = F * d;
      // In Global the offset is added in feature space, before mixing.
      work.work += ConstVectorView(offset.ptr<float>(0), offset.rows);
      work.increment.noalias() = mix * work.work;
      s += work.increment;
      break;
    }
    case Mode::Local: {
      const Eigen::Index f = D / n;
      work.work.resize(n2);
      localPredictions(F, d, n, f, work.work.data());
      work.increment.noalias() = mix * work.work;
      // In Local the offset is added in shape space, after mixing.
      s = work.increment + ConstVectorView(offset.ptr<float>(0), n2) + s;
      break;
    }
    case Mode::LocalWithShape: {
      const Eigen::Index f = D / n;
      work.work.resize(2 * n2 + 1);
      localPredictions(F, d, n, f, work.work.data());
      // The input vector is [local predictions + offset, shape - referenceShape, 1]. The constant
      // 1 makes mix's last column a bias. For n = 68 these parts occupy indices 0 to 135, 136 to
      // 271, and 272.
      work.work.head(n2) += ConstVectorView(offsetCopy.data(), n2);
      // The deviation must be read from the shape before the increment is added below.
      work.work.segment(n2, n2) = s - ConstVectorView(referenceShapeCopy.data(), n2);
      work.work[2 * n2] = 1.f;
      work.increment.noalias() = mix * work.work;
      s += work.increment;
      break;
    }
    case Mode::None:
      break;
  }
}

cv::Mat_<float> LinearShapeRegressor::predict(const Feature& feature, const cv::Mat_<float>& shape, bool align) const {
  Workspace work;
  // The descriptor is always extracted at the caller's unaligned shape, before any transform.
  feature.extract(work.descriptor, shape);
  if (!align) {
    cv::Mat_<float> s = shape.clone();
    computeUpdate(work.descriptor, s, work);
    return s;
  }
  // Aligning points of another count cannot succeed; the shape passes through.
  if (shape.empty() || shape.rows != referenceShape.rows || shape.cols != referenceShape.cols) return shape.clone();
  // M maps the shape onto referenceShape. The increment is computed in that frame, and the inverse
  // of M carries the updated points back.
  cv::Matx23f M;
  geo::alignPoints2dTo(shape, referenceShape, M);
  cv::Mat_<float> s;
  geo::transform2dInto(shape, M, s);
  computeUpdate(work.descriptor, s, work);
  geo::transform2dInPlace(s, geo::invertTransform2x3(M));
  return s;
}

void LinearShapeRegressor::predictInPlace(const Feature& feature, cv::Mat_<float>& shape, bool align,
                                          Workspace& work) const {
  // Only a contiguous matrix behaves like the copy predict would update.
  if (!shape.isContinuous() || (align && (shape.rows != referenceShape.rows || shape.cols != referenceShape.cols))) {
    // The fallback assigns a freshly allocated matrix, so shape gets a new buffer. Other headers
    // on the old buffer keep the old values.
    shape = predict(feature, shape, align);
    return;
  }
  feature.extract(work.descriptor, shape);
  if (!align) {
    computeUpdate(work.descriptor, shape, work);
    return;
  }
  // Reached only when referenceShape is empty as well, since the sizes have already matched. The
  // shape is then left as it is.
  if (shape.empty()) return;
  cv::Matx23f M;
  geo::alignPoints2dTo(shape, referenceShape, M);
  // With out being shape itself as a contiguous column, transform2dInto transforms it in place
  // without copying.
  geo::transform2dInto(shape, M, shape);
  computeUpdate(work.descriptor, shape, work);
  geo::transform2dInPlace(shape, geo::invertTransform2x3(M));
}

void LinearShapeRegressor::refreshCopies() {
  // The copies are owned Eigen storage. An empty source gives a zero-size copy, which makes mode
  // reject LocalWithShape.
  referenceShapeCopy = referenceShape.empty() ? Eigen::MatrixXf() : Eigen::MatrixXf(matrixView(referenceShape));
  offsetCopy = offset.empty() ? Eigen::MatrixXf() : Eigen::MatrixXf(matrixView(offset));
}

int LinearShapeRegressor::write(FILE* f) const {
  if (!f) return -1;
  // Write order: referenceShape as a float column, then mix, feature and offset matrices, then a
  // zero int32. read consumes them in the same order.
  if (io::writeFloatColumn(referenceShape, f) != 0) return -1;
  if (io::writeMat(mixMatrix, f) != 0) return -1;
  if (io::writeMat(featureMatrix, f) != 0) return -1;
  if (io::writeMat(offset, f) != 0) return -1;
  const std::int32_t trailing = 0;
  return std::fwrite(&trailing, sizeof(trailing), 1, f) == 1 ? 0 : -1;
}

int LinearShapeRegressor::read(FILE* f) { return io::readRecord(f, *this); }

// Nothing is size-checked here. Consistency is judged later by mode against the actual n and D.
int LinearShapeRegressor::read(io::Reader& in) {
  if (!in.valid()) return -1;
  if (io::readFloatColumn(referenceShape, in) != 0) return -1;
  if (io::readMat(mixMatrix, in) != 0) return -1;
  if (io::readMat(featureMatrix, in) != 0) return -1;
  if (io::readMat(offset, in) != 0) return -1;
  refreshCopies();
  // The stream may end before the trailing word; a word that is there must be 0.
  std::int32_t trailing = 0;
  if (in.readInt(trailing) && trailing != 0) return -1;
  return 0;
}

int LinearShapeRegressor::save(const char* path) const { return io::saveRecord(path, *this); }

int LinearShapeRegressor::load(const char* path) { return io::loadRecord(path, *this); }

}  // namespace zeq

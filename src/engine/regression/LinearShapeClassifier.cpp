/*
 * Scores each landmark of a shape from a descriptor split into equal per-point blocks. Block j is
 * dotted with the first f entries of row j of featureMatrix, and the n local scores are then mixed
 * by mixMatrix and shifted by offset. predict and predictInto extract the descriptor with the
 * given Feature and share score; predictInto reuses a caller's Workspace across calls. A
 * descriptor or model that does not fit leaves one zero per point. write and read(io::Reader&)
 * keep the order referenceShape, mixMatrix, featureMatrix, offset.
 */
#include "engine/regression/LinearShapeClassifier.h"

#include <cstdint>

#include "engine/common/EigenViews.h"
#include "engine/model/MatrixRecord.h"
#include "engine/model/RecordFile.h"

namespace zeq {

namespace {
// Views of the OpenCV buffers: ConstMatrixView, ConstVectorView, VectorView, matrixView.
using namespace detail;

// Number of values of a descriptor the classifier can read, 0 for anything
// that is not a contiguous column.
int descriptorLength(const cv::Mat_<float>& d) { return (d.cols == 1 && d.isContinuous()) ? d.rows : 0; }

}  // namespace

// Each of the n points gets f = D / n descriptor values. For example, n 66 and D 8448 give f 128,
// so featureMatrix needs at least 66 rows and 128 columns, and mixMatrix must be 66 x 66.
bool LinearShapeClassifier::isValidFor(int n, int D) const {
  if (n <= 0 || D <= 0 || D % n != 0) return false;
  if (featureMatrix.cols == D) return false;  // a global classifier
  const int f = D / n;
  return mixMatrix.rows == n && mixMatrix.cols == n && featureMatrix.rows >= n && featureMatrix.cols >= f &&
         offset.rows == n && offset.cols == 1 && offset.isContinuous();
}

cv::Mat_<float> LinearShapeClassifier::predict(const Feature& feature, const cv::Mat_<float>& shape) const {
  cv::Mat_<float> descriptor;
  feature.extract(descriptor, shape);
  return predict(descriptor, shape);
}

cv::Mat_<float> LinearShapeClassifier::predict(const cv::Mat_<float>& d, const cv::Mat_<float>& shape) const {
  cv::Mat_<float> result;
  Eigen::VectorXf local;
  score(d, shape, local, result);
  return result;
}

void LinearShapeClassifier::predictInto(const Feature& feature, const cv::Mat_<float>& shape, cv::Mat_<float>& out,
                                        Workspace& work) const {
  feature.extract(work.descriptor, shape);
  score(work.descriptor, shape, work.local, out);
}

void LinearShapeClassifier::score(const cv::Mat_<float>& d, const cv::Mat_<float>& shape, Eigen::VectorXf& local,
                                  cv::Mat_<float>& result) const {
  // n counts points of the interleaved 2D shape, two rows per point. result is zeroed first, so
  // every early return reports zero for all points.
  const int n = shape.rows / 2;
  result.create(n, 1);
  result.setTo(0.f);
  const int D = descriptorLength(d);
  if (D > 0 && featureMatrix.cols == D) {
    // Zero confidence makes the engine drop the face instead of the host dying.
    std::fprintf(stderr, "global not supported yet! - Aborting\n");
    return;
  }
  // Also catches D = 0, which is what a descriptor that is not a contiguous column yields.
  if (!isValidFor(n, D)) return;

  const Eigen::Index f = D / n;
  const ConstMatrixView F = matrixView(featureMatrix);
  const ConstVectorView descriptorView(d.ptr<float>(0), D);
  // local is resized in place, so a reused Workspace keeps its buffer from one frame to the next.
  local.resize(n);
  // Only the first f columns of row j are read, which lets featureMatrix be wider than one block.
  for (Eigen::Index j = 0; j < n; ++j)
    local[j] = F.row(j).head(f).dot(descriptorView.segment(j * f, f).transpose());
  VectorView out(result.ptr<float>(0), n);
  out.noalias() = matrixView(mixMatrix) * local;
  out += ConstVectorView(offset.ptr<float>(0), n);
}

int LinearShapeClassifier::write(FILE* f) const {
  if (!f) return -1;
  if (io::writeFloatColumn(referenceShape, f) != 0) return -1;
  if (io::writeMat(mixMatrix, f) != 0) return -1;
  if (io::writeMat(featureMatrix, f) != 0) return -1;
  return io::writeMat(offset, f) != 0 ? -1 : 0;
}

int LinearShapeClassifier::read(FILE* f) { return io::readRecord(f, *this); }

// Fields are read in the order write stores them; the first failure ends the read with -1.
int LinearShapeClassifier::read(io::Reader& in) {
  if (!in.valid()) return -1;
  if (io::readFloatColumn(referenceShape, in) != 0) return -1;
  if (io::readMat(mixMatrix, in) != 0) return -1;
  if (io::readMat(featureMatrix, in) != 0) return -1;
  return io::readMat(offset, in) != 0 ? -1 : 0;
}

int LinearShapeClassifier::save(const char* path) const { return io::saveRecord(path, *this); }

int LinearShapeClassifier::load(const char* path) { return io::loadRecord(path, *this); }

}  // namespace zeq

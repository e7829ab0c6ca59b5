#pragma once
#include <cstdio>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "engine/descriptor/Feature.h"
#include "engine/model/Reader.h"

namespace zeq {

// One stage of cascaded linear regression: descriptor at the shape -> shape increment.
// Immutable once read, so one stage can serve every tracked face; the per-call
// scratch lives in a Workspace the caller keeps.
class LinearShapeRegressor {
 public:
  struct Workspace {
    cv::Mat_<float> descriptor;
    Eigen::VectorXf work;
    Eigen::VectorXf increment;
  };

  enum class Mode { None, Global, Local, LocalWithShape };

  cv::Mat_<float> referenceShape;  // 2n x 1
  cv::Mat_<float> mixMatrix;
  cv::Mat_<float> featureMatrix;
  cv::Mat_<float> offset;
  Eigen::MatrixXf referenceShapeCopy;
  Eigen::MatrixXf offsetCopy;

  // Updated copy of shape. With align the increment is computed in the frame of
  // referenceShape and mapped back.
  cv::Mat_<float> predict(const Feature& feature, const cv::Mat_<float>& shape, bool align) const;
  // The same update written over shape itself (the per-frame path keeps its
  // shapes in reused buffers). shape must not share its buffer with a matrix
  // that still needs the old values. work.descriptor receives the descriptor.
  void predictInPlace(const Feature& feature, cv::Mat_<float>& shape, bool align, Workspace& work) const;

  // Adds the increment for descriptor to shape (2n x 1) in place. A stage whose
  // matrices fit no supported configuration leaves shape unchanged.
  void computeUpdate(const cv::Mat_<float>& descriptor, cv::Mat_<float>& shape, Workspace& work) const;
  void computeUpdate(const cv::Mat_<float>& descriptor, cv::Mat_<float>& shape) const;

  // The mode this stage runs in for n landmarks and a descriptor of D values, or
  // None when its matrices are not fully consistent with those sizes.
  Mode mode(int n, int D) const;
  bool isValidFor(int n, int D) const { return mode(n, D) != Mode::None; }

  // Rebuilds referenceShapeCopy and offsetCopy from referenceShape and offset.
  // read() does this; code that sets those members by hand calls it afterwards.
  void refreshCopies();

  int write(FILE* f) const;
  int read(FILE* f);
  int read(io::Reader& in);
  int save(const char* path) const;
  int load(const char* path);
};

}  // namespace zeq

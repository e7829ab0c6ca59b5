#pragma once
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/model/Reader.h"
#include "engine/regression/RegressionForest.h"

namespace zeq {

// Non-linear refinement run after a view's linear cascade, in the normalised
// frame: stages of regression forests over shape-indexed pixel differences.
// The model is immutable once read; the per-call scratch lives in a Workspace
// that the caller keeps, so steady use allocates nothing.
class ShapeRefinement {
 public:
  struct Workspace {
    std::vector<unsigned char> pixels;
  };

  cv::Mat_<float> meanShape;  // 2n x 1: frame in which the sample offsets are given
  std::vector<RegressionForest> stages;

  bool empty() const { return stages.empty(); }
  // Every stage is valid for n landmarks and the mean shape has n of them.
  bool isValidFor(int n) const;

  // Linear part [a -b; b a] of the similarity taking meanShape onto shape
  // (2n values), by the engine's alignment rule.
  void similarityTo(const float* shape, float& a, float& b) const;
  // Runs the first `count` stages (all when negative) on shape (2n x 1,
  // normalised frame) over image, the normalised 8-bit image. The model must
  // pass isValidFor (the tracker's loader checks it once, not every frame); a
  // shape of another length than the mean shape is left unchanged.
  void apply(const cv::Mat& image, cv::Mat_<float>& shape, Workspace& work, int count = -1) const;

  // Record: the mean shape as a float column, int32 stage count, the stages.
  int write(FILE* f) const;
  int read(io::Reader& in);
};

}  // namespace zeq

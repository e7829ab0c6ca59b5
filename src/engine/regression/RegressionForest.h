#pragma once
#include <cstdio>

#include <opencv2/core.hpp>

#include "engine/model/Reader.h"

namespace zeq {

// One stage of shape refinement: an ensemble of regression trees over
// pixel-intensity differences. Each of its P sample points hangs off one
// landmark at an offset given in the mean shape's frame; a tree compares the
// intensities of two points against a threshold at every split, and the leaf it
// reaches holds an increment for the whole shape. The stage's increment is the
// sum of the leaves of all its trees.
class RegressionForest {
 public:
  // Trees are complete binary trees of this depth: 2^depth - 1 splits and
  // 2^depth leaves each, stored tree after tree in breadth-first order.
  int depth = 0;
  cv::Mat_<int> anchors;      // P x 1: landmark of each sample point
  cv::Mat_<float> offsets;    // P x 2: offset from the landmark, mean-shape frame
  cv::Mat_<int> splits;       // (trees * splitsPerTree) x 2: the two points compared
  cv::Mat_<float> thresholds; // (trees * splitsPerTree) x 1: go left when I(a) - I(b) > threshold
  cv::Mat_<float> leaves;     // (trees * leavesPerTree) x 2n: shape increments

  int points() const { return anchors.rows; }
  int trees() const;
  int splitsPerTree() const { return (1 << depth) - 1; }
  int leavesPerTree() const { return 1 << depth; }
  bool empty() const { return trees() == 0; }

  // All sizes agree with each other and with n landmarks, every index is in
  // range and every value finite.
  bool isValidFor(int n) const;

  // Intensities of the sample points (8-bit image, nearest pixel, 0 outside)
  // for a shape whose similarity to the mean shape has linear part [a -b; b a].
  void sample(const cv::Mat& image, const float* shape, float a, float b, unsigned char* pixels) const;
  // Index of the leaf (0 .. leavesPerTree-1) that tree t reaches.
  int leafOf(int t, const unsigned char* pixels) const;
  // Adds every tree's leaf to shape (2n values). Only for a forest valid for n.
  void addIncrement(const unsigned char* pixels, float* shape) const;

  int write(FILE* f) const;
  int read(io::Reader& in);
};

}  // namespace zeq

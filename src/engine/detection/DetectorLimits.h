#pragma once
// What the face detector accepts from a cascade file. Far above any trained
// cascade (the frontal-face cascades have 20-25 stages, a few thousand features
// and windows of 20-45 pixels), low enough that a corrupt count cannot make the
// check or the evaluator allocate or loop without bound.

namespace zeq {

constexpr int kMaxCascadeWindow = 512;
constexpr int kMaxCascadeStages = 1000;
// Weak classifiers (trees, or stumps in a Haar cascade) over all stages.
constexpr int kMaxCascadeTrees = 100000;
constexpr int kMaxCascadeTreeNodes = 1024;
constexpr int kMaxCascadeFeatures = 1000000;
// A cascade file larger than this is refused before it is read.
constexpr long long kMaxCascadeBytes = 64LL * 1024 * 1024;

}  // namespace zeq

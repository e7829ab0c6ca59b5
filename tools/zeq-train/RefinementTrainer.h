#pragma once
// Training of the refinement stages that follow the linear cascades: forests
// of regression trees over shape-indexed pixel differences, fitted to what the
// engine's own linear fit (and the stages trained before) leaves.
#include <string>
#include <vector>

#include "Dataset.h"
#include "Trainer.h"
#include "engine/regression/ShapeRefinement.h"

namespace zeq {
namespace train {

struct RefinementOptions {
  // kTrees: gradient-boosted trees over the whole shape (shared sample points).
  // kLocalBinary: local binary features: per landmark a few trees over points
  // around it fitted to its own residual, then every leaf's shape increment
  // refitted at once by ridge regression on the trees' binary codes.
  enum Design { kTrees, kLocalBinary };
  // Measured on the tuning photos after the shipped cascades (0.0356 without):
  // local binary features 0.0347 / 0.0338 / 0.0334 after 1 / 2 / 3 stages,
  // boosted trees 0.0350 after one stage of 300.
  Design design = kLocalBinary;
  int stages = 3;
  // Boosted trees: trees per stage at most (the tuning photos pick how many
  // are kept), sample points per stage, random splits tried at every node.
  int trees = 300;
  int depth = 4;          // of every tree, in both designs
  int points = 400;
  int candidates = 20;    // also for the landmarks' trees
  double shrinkage = 0.1;
  // Sample points lie in the mean shape's box widened by this fraction of its
  // side; split pairs are drawn with probability exp(-distance / (pairScale * side)).
  double padding = 0.1;
  double pairScale = 0.1;
  // Local binary features: trees and sample points per landmark, the radius
  // of its points (normalised-frame pixels, halved at every further stage) and
  // the ridge strengths tried on the tuning photos (times the mean diagonal).
  int landmarkTrees = 5;
  int landmarkPoints = 40;
  double radius = 12.0;
  std::vector<double> ridgeStrengths = {0.3, 1.0, 3.0};
  int threads = 2;
  unsigned seed = 1;
};

// Trains `options.stages` refinement stages on the regression starts of
// `samples` (detection and tracking starts without occluder; the tuning photos
// only measure) for the model at modelPath, as the engine runs it. False when
// the model does not load.
bool trainRefinement(const std::string& modelPath, const std::vector<Photo>& photos,
                     const std::vector<Sample>& samples, const RefinementOptions& options, ShapeRefinement& out);

// zeq-train --refine-from: modelPath's model with refinement stages trained
// for it, written to outPath and read back. The process exit code.
int writeRefinedModel(const std::string& modelPath, const std::vector<Photo>& photos,
                      const std::vector<Sample>& samples, const RefinementOptions& options,
                      const std::string& outPath, double secondsSoFar);

}  // namespace train
}  // namespace zeq

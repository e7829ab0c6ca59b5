#pragma once
// Training of the refinement stages that follow the linear cascades: gradient
// boosted regression trees over shape-indexed pixel differences, fitted to what
// the engine's own linear fit (and the stages trained before) leaves.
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
  Design design = kTrees;
  int stages = 2;
  int trees = 300;        // per stage at most; the tuning photos pick how many are kept
  int depth = 4;
  int points = 400;       // sample points per stage
  int candidates = 20;    // random splits tried at every node
  double shrinkage = 0.1;
  // Split thresholds of the boosted trees: drawn from the intensity
  // differences met at the node, instead of uniformly over [-64, 64].
  bool thresholdsFromData = false;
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

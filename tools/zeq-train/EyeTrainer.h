#pragma once
// Training of the eye-centre stages: ridge-trained regression stages that move
// the two eye centres (a 4-vector in the normalised frame) from the means of
// the eye contours towards the iris centres, on the descriptor of the frame
// the engine warped for the landmarks.
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Dataset.h"
#include "IrisLabels.h"
#include "engine/tracking/FaceTracker.h"

namespace zeq {
namespace train {

class Trainer;

struct EyeTrainOptions {
  int threads = 2;
  int minStages = 1;
  int maxStages = 4;
  // A stage that improves the tuning error by less than this fraction is dropped.
  double stageGainStop = 0.02;
  // Weight of an eye whose label lies outside its annotated contour (0: left out).
  float outsideWeight = 0.f;
  // Runs whose landmark fit is further than this (normalised error) from the
  // truth teach nothing: their contours say little about where the eyes are.
  double maxFitError = 0.08;
  // Scratch model file the worker engines load the stages so far from.
  std::string scratchPath = "/tmp/zeq-eye-stages.model";
};

// One start of a photo in image pixels, as the landmark cascades train on.
struct EyeStart {
  int photo = 0;
  cv::Mat_<float> start;
};

// Replaces model.eyeRegressors with stages trained on the starts, each run as
// one tracked frame of the engine (so the stages see exactly what they see at
// run time); the number of stages is chosen on the tuning photos. Everything
// else of the model is kept. False when no start gives eye centres.
bool trainEyeStages(FaceTracker& model, const std::vector<Photo>& photos, const std::vector<EyeStart>& starts,
                    const std::map<std::string, IrisLabel>& labels, const EyeTrainOptions& opt);

// The trainer's detection and tracking starts (no occluder) of the labelled,
// unaltered people-annotated photos.
std::vector<EyeStart> eyeStarts(const Trainer& trainer, const std::vector<Photo>& photos,
                                const std::map<std::string, IrisLabel>& labels);

// Reads the iris labels of irisPath and trains the eye stages of model on the
// trainer's starts (trainEyeStages). False, with a message, when either fails.
bool addEyeStages(FaceTracker& model, const Trainer& trainer, const std::vector<Photo>& photos,
                  const std::string& irisPath, const EyeTrainOptions& opt);

}  // namespace train
}  // namespace zeq

#pragma once
#include <vector>

#include <opencv2/core.hpp>

#include "engine/descriptor/FeatParameters.h"
#include "engine/pose/FacePosePredictor.h"
#include "engine/regression/LinearModel.h"
#include "engine/regression/LinearShapeClassifier.h"
#include "engine/regression/LinearShapeRegressor.h"
#include "engine/regression/ShapeRefinement.h"

namespace zeq {

// Everything a trained model file holds: the view cascades, classifiers and
// shape models, the eye stages, the 3D face and the index tables. Nothing in
// it changes while faces are tracked, so one loaded model serves every face
// (FaceTracker shares it); what a frame changes lives in the FaceTracker.
struct FaceModel {
  std::vector<LinearShapeRegressor> frontalRegressors;
  std::vector<LinearShapeRegressor> positiveYawRegressors;
  std::vector<LinearShapeRegressor> negativeYawRegressors;
  std::vector<LinearShapeRegressor> eyeRegressors;
  LinearShapeClassifier frontalClassifier;
  LinearShapeClassifier positiveYawClassifier;
  LinearShapeClassifier negativeYawClassifier;
  FacePosePredictor posePredictor;
  LinearModel frontalShapeModel;
  LinearModel positiveYawShapeModel;
  LinearModel negativeYawShapeModel;
  LinearModel referenceModel3D;
  LinearModel deformationModel3D;
  cv::Mat_<int> shape3DIndices;
  cv::Mat_<int> firstEyeIndices;
  cv::Mat_<int> secondEyeIndices;
  cv::Mat_<float> initialShape;
  FeatParameters featureParameters;
  bool hasFeatureParameters = false;
  bool hasModel3D = false;
  // Optional stage after the view's cascade (empty: the linear cascade alone).
  ShapeRefinement refinement;

  // A copy with matrices of its own (a plain copy shares them).
  FaceModel clone() const;
};

}  // namespace zeq

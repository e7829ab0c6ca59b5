/*
 * Deep-copies a FaceModel. clone starts from a member-wise copy, whose OpenCV matrices still share
 * their buffers with the source. It then passes each listed cascade, classifier, pose predictor,
 * linear model, index table, initial shape and refinement part to the own overloads. Those
 * overloads descend from vectors to structs to single matrices and replace each matrix by a clone,
 * so changing the copy leaves the source's matrices untouched.
 */
#include "engine/tracking/FaceModel.h"

namespace zeq {

namespace {

// Copies of OpenCV matrices share their pixels; a model copy that is to be
// changed needs buffers of its own.
template <typename T>
void own(cv::Mat_<T>& m) {
  // clone allocates a fresh buffer and the assignment drops this matrix's reference to the shared
  // one; an empty matrix stays empty.
  m = m.clone();
}

void own(LinearShapeRegressor& r) {
  own(r.referenceShape);
  own(r.mixMatrix);
  own(r.featureMatrix);
  own(r.offset);
}

void own(LinearShapeClassifier& c) {
  own(c.referenceShape);
  own(c.mixMatrix);
  own(c.featureMatrix);
  own(c.offset);
}

void own(LinearModel& m) {
  own(m.mean);
  own(m.basis);
  own(m.modeScale);
}

void own(FacePosePredictor& p) {
  own(p.referenceShape);
  own(p.referenceMean);
  own(p.projector);
}

void own(RegressionForest& f) {
  own(f.anchors);
  own(f.offsets);
  own(f.splits);
  own(f.thresholds);
  own(f.leaves);
}

// Vectors (the regressor cascades and the refinement stages) are made to own their matrices
// element by element, in place.
template <typename T>
void own(std::vector<T>& items) {
  for (T& item : items) own(item);
}

}  // namespace

FaceModel FaceModel::clone() const {
  // The plain copy brings over the scalars such as hasFeatureParameters and hasModel3D; the loops
  // below then re-own the matrices.
  FaceModel c = *this;
  for (auto* cascade : {&c.frontalRegressors, &c.positiveYawRegressors, &c.negativeYawRegressors, &c.eyeRegressors})
    own(*cascade);
  for (auto* classifier : {&c.frontalClassifier, &c.positiveYawClassifier, &c.negativeYawClassifier}) own(*classifier);
  own(c.posePredictor);
  for (auto* model : {&c.frontalShapeModel, &c.positiveYawShapeModel, &c.negativeYawShapeModel, &c.referenceModel3D,
                      &c.deformationModel3D})
    own(*model);
  for (auto* table : {&c.shape3DIndices, &c.firstEyeIndices, &c.secondEyeIndices}) own(*table);
  own(c.initialShape);
  own(c.refinement.meanShape);
  own(c.refinement.stages);
  return c;
}

}  // namespace zeq

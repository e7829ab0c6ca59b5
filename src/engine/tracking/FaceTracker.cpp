/*
 * Runs the per-frame landmark tracking of one face against a FaceModel that several trackers can
 * share. A frame goes update -> trackFrame. The translation tracker shifts the previous shape, and
 * the pose predictor gives a yaw that chooses the view. fitShape warps the image into the
 * normalised frame and runs the linear cascades, classifiers and refinement; the shape then
 * returns to image pixels, where the eye stages and optical flow adjust it before the 3D fit, gaze
 * and head angles. A failing step calls loseFace, which empties shape, so updates return 0 until
 * start or place supplies a new shape.
 */
#include "engine/tracking/FaceTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "engine/common/EngineHelpers.h"
#include "engine/common/ImageLimits.h"
#include "engine/tracking/EyeCentres.h"
#include "engine/tracking/LandmarkLayout.h"
#include "engine/tracking/Placement.h"
#include "engine/pose/Rotation.h"
#include "engine/regression/geometry.h"

namespace zeq {

namespace {

// Shape models keep the incoming shape within this many standard deviations.
constexpr float kShapeClampFactor = 2.0f;

using detail::allFinite;

// An inverse with a non-finite entry would turn every landmark into NaN when the shape is mapped
// back to image pixels.
bool finiteTransform(const cv::Matx23f& m) {
  for (float v : m.val) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// All three views are required because chooseView can pick either side and fitShape indexes the
// side cascade even for blends; the feature parameters supply the warp size.
bool FaceTracker::hasViews() const {
  const FaceModel& m = model();
  return !m.frontalRegressors.empty() && !m.positiveYawRegressors.empty() && !m.negativeYawRegressors.empty() &&
         !m.frontalShapeModel.empty() && !m.positiveYawShapeModel.empty() && !m.negativeYawShapeModel.empty() &&
         featParametersUsable(m.featureParameters);
}

// An empty shape is the no-face state that update tests first; translationTrackerReady false makes
// the next frame take a fresh template. shape3D, gazeVectors and the flow tracker are not cleared
// here; stop also resets the flow tracker.
void FaceTracker::loseFace() {
  shape = cv::Mat_<float>();
  confidence = cv::Mat_<float>();
  pose = cv::Mat_<float>();
  eyePoints.clear();
  translationTrackerReady = false;
  pitch = 0.f;
  yaw = 0.f;
  roll = 0.f;
}

int FaceTracker::update(const unsigned char* image, int width, int height) {
  if (shape.empty()) return 0;
  // Bad sizes are rejected before the buffer is wrapped in a Mat header of that size.
  if (image == nullptr || width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return 0;
  if (!hasViews()) return 0;
  // The caller's buffer is only read; the header lets OpenCV see it without a copy.
  const cv::Mat_<unsigned char> frame(height, width, const_cast<unsigned char*>(image));
  // Cleared so lastReadRegion covers only this frame; each stage below ORs its pixel rectangle
  // into it.
  readRegion_ = cv::Rect();
  try {
    return trackFrame(frame);
  } catch (const std::exception&) {
    // A game must survive a bad frame: drop the face and search again.
    loseFace();
    return 0;
  }
}

int FaceTracker::trackFrame(const cv::Mat_<unsigned char>& image) {
  // Moves the previous shape by the template's motion, so the pose and the warp start near the
  // face in this frame; on the first frame after start it only takes the template.
  predictMotion(image);

  // A pose that nobody else holds is overwritten in place.
  detail::releaseIfShared(pose);
  // Element 1 of the pose feeds the view yaw, and the whole vector feeds calcShape3D and calcGaze,
  // so it must be six finite values.
  if (!model().posePredictor.poseInto(shape, pose) || pose.total() != 6 || !allFinite(pose)) {
    loseFace();
    return 0;
  }
  // For example, pose(1) = 0.2 gives 0.2 * 180 / pi ≈ 11.46 degrees: the frontal view blended with
  // the positive side at weight (11.46 - 5) / 10 ≈ 0.646.
  const float yawDeg = viewYawDegrees(pose);

  cv::Matx23f transform;
  cv::Mat_<float>& frameConfidence = frameConfidence_;
  if (!fitShape(image, yawDeg, transform, frameConfidence)) {
    loseFace();
    return 0;
  }
  // Scores are clamped into [0, 1] before their mean is compared with threshold.
  cv::max(frameConfidence, 0.0, frameConfidence);
  cv::min(frameConfidence, 1.0, frameConfidence);

  // The inverse maps the normalised frame back to image pixels. estimateEyeCentres must run before
  // shape is mapped back, because the eye stages work on the normalised shape.
  const cv::Matx23f inverse = geo::invertTransform2x3(transform);
  if (!finiteTransform(inverse)) {
    loseFace();
    return 0;
  }
  estimateEyeCentres(inverse);
  geo::transform2dInPlace(shape, inverse);

  // Flow runs in image pixels and moves both the landmarks and any refined eye points.
  if (smoothing) {
    smoothPoints(image);
    readRegion_ |= flowTracker.readRegion();
  }
  if (!allFinite(shape)) {
    loseFace();
    return 0;
  }

  // The template is renewed from the final shape, so the next predictMotion searches around where
  // the face now is.
  readRegion_ |= TranslationTrackerNCC::templateRect(shape, image.size());
  translationTracker.updateModel(image, shape);
  // calcShape3D may refine pose in place; the pose checks below run on that result.
  calcShape3D(shape, shape3D, pose);

  // confidence gets its own copy because frameConfidence_ is scratch that the next frame
  // overwrites.
  storeCopy(confidence, frameConfidence);

  // Gaze needs both eye points; without them gazeVectors is emptied so that no gaze from an
  // earlier frame remains.
  if (eyePoints.size() == 2) {
    cv::Point3_<float> g1(0.f, 0.f, 0.f);
    cv::Point3_<float> g2(0.f, 0.f, 0.f);
    calcGaze(shape3D, pose, eyePoints[0], eyePoints[1], g1, g2);
    gazeVectors.clear();
    gazeVectors.push_back(g1);
    gazeVectors.push_back(g2);
  } else {
    gazeVectors.clear();
  }

  // For example, with threshold 0.3, scores averaging 0.25 lose the face even though every step
  // succeeded.
  const double mean = cv::sum(confidence)[0] / static_cast<double>(confidence.total());
  if (static_cast<double>(threshold) > mean || pose.total() != 6 || !allFinite(pose)) {
    loseFace();
    return 0;
  }
  // Angles are updated only for a tracked frame.
  computeHeadAngles();
  return 1;
}

float FaceTracker::viewYawDegrees(const cv::Mat_<float>& poseVector) {
  return static_cast<float>(static_cast<double>(poseVector(1) * 180.f) / CV_PI);
}

// For example, -10 gives side -1, frontal and weight (-5 + 10) / 10 = 0.5; exactly 15 takes the
// blend branch with weight 1; 20 gives the side view alone; inside [-5, 5] the defaults give the
// frontal view alone.
FaceTracker::ViewChoice FaceTracker::chooseView(float yawDeg) {
  ViewChoice v;
  if (yawDeg < -15.f) {
    v.side = -1;
    v.frontal = false;
    v.sideWeight = 1.f;
  } else if (yawDeg > 15.f) {
    v.side = 1;
    v.frontal = false;
    v.sideWeight = 1.f;
  } else if (yawDeg < -5.f) {
    v.side = -1;
    v.sideWeight = (-5.f - yawDeg) / 10.f;
  } else if (yawDeg > 5.f) {
    v.side = 1;
    v.sideWeight = (yawDeg - 5.f) / 10.f;
  }
  return v;
}

bool FaceTracker::fitShape(const cv::Mat_<unsigned char>& image, float yawDeg, cv::Matx23f& transform,
                           cv::Mat_<float>& frameConfidence) {
  const ViewChoice view = chooseView(yawDeg);
  const FaceModel& m = model();
  // Chosen even for a purely frontal view, where it is never run.
  const std::vector<LinearShapeRegressor>& sideCascade =
      view.side < 0 ? m.negativeYawRegressors : m.positiveYawRegressors;
  // Workspace index 1 is positive yaw and 2 is negative yaw, matching the cascade chosen above.
  std::vector<LinearShapeRegressor::Workspace>& sideWork = stageWork_[view.side < 0 ? 2 : 1];
  const LinearShapeClassifier& sideClassifier = view.side < 0 ? m.negativeYawClassifier : m.positiveYawClassifier;
  // The shapes of this frame live in buffers of their own, reused from frame to
  // frame; shape receives a copy of the result.
  bool transformSet = false;  // not needed here: the transform only counts on success
  if (!view.frontal) {
    const LinearModel& sideModel = view.side < 0 ? m.negativeYawShapeModel : m.positiveYawShapeModel;
    if (!setupFeatureInto(image, shape, sideModel, sideCascade, transform, transformSet, startShape_)) return false;
    runCascade(sideCascade, sideWork, startShape_, true);
    sideClassifier.predictInto(feature, startShape_, frameConfidence, classifierWork_);
    storeCopy(shape, startShape_);
  } else {
    if (!setupFeatureInto(image, shape, m.frontalShapeModel, m.frontalRegressors, transform, transformSet,
                          startShape_)) {
      return false;
    }
    // startShape_ is kept unchanged because a blend's side cascade must start from the same
    // normalised shape.
    startShape_.copyTo(frontalShape_);
    runCascade(m.frontalRegressors, stageWork_[0], frontalShape_, true);
    if (view.side != 0) {
      m.frontalClassifier.predictInto(feature, frontalShape_, frontalScore_, classifierWork_);
      // The side cascade starts from the frontal normalisation: one warp per frame.
      startShape_.copyTo(sideShape_);
      runCascade(sideCascade, sideWork, sideShape_, true);
      sideClassifier.predictInto(feature, sideShape_, sideScore_, classifierWork_);
      // Both cascades share one warp, so the blend needs equal landmark and score sizes.
      if (sideScore_.size() != frontalScore_.size() || sideShape_.size() != frontalShape_.size()) return false;
      const double wSide = view.sideWeight;
      const double wFront = 1.f - view.sideWeight;
      // For example, at sideWeight 0.25 each score and coordinate is 0.25 of the side result plus
      // 0.75 of the frontal one.
      frameConfidence = sideScore_ * wSide + frontalScore_ * wFront;
      shape = sideShape_ * wSide + frontalShape_ * wFront;
    } else {
      m.frontalClassifier.predictInto(feature, frontalShape_, frameConfidence, classifierWork_);
      storeCopy(shape, frontalShape_);
    }
  }
  // The confidences stay those of the linear result, which the classifiers were
  // trained on; the refinement only moves the points.
  m.refinement.apply(warpedImage, shape, refinementWork_);
  return !frameConfidence.empty() && !shape.empty() && allFinite(frameConfidence) && allFinite(shape);
}

bool FaceTracker::fitStill(const cv::Mat_<unsigned char>& image, const cv::Mat_<float>& from,
                           cv::Mat_<float>& normalisedShape, cv::Matx23f& transform) {
  // start keeps its argument's buffer, so from is cloned; a failing start leaves the tracker
  // stopped.
  if (!start(from.clone()) || !hasViews() || image.empty()) return false;
  if (!model().posePredictor.poseInto(shape, pose) || pose.total() != 6 || !allFinite(pose)) return false;
  if (!fitShape(image, viewYawDegrees(pose), transform, frameConfidence_)) return false;
  normalisedShape = shape.clone();
  return true;
}

void FaceTracker::runCascade(const std::vector<LinearShapeRegressor>& cascade,
                             std::vector<LinearShapeRegressor::Workspace>& work, cv::Mat_<float>& s, bool align) {
  // Resizing only when the length changes keeps the workspaces from frame to frame; each stage
  // refines s in place, so stage i sees stage i-1's output.
  if (work.size() != cascade.size()) work.resize(cascade.size());
  for (std::size_t i = 0; i < cascade.size(); ++i) cascade[i].predictInPlace(feature, s, align, work[i]);
}

cv::Mat_<float> FaceTracker::setupFeature(const cv::Mat& image, const cv::Mat_<float>& shapeIn,
                                          const LinearModel& shapeModel,
                                          const std::vector<LinearShapeRegressor>& cascade,
                                          cv::Mat_<float>& transform) {
  transform = cv::Mat_<float>();
  cv::Matx23f T;
  bool transformSet = false;
  cv::Mat_<float> out;
  const bool ok = setupFeatureInto(image, shapeIn, shapeModel, cascade, T, transformSet, out);
  // The transform is returned once alignment reached it, even if the feature setup failed
  // afterwards; it stays empty when alignment failed.
  if (transformSet) transform = cv::Mat_<float>(T);
  return ok ? out : cv::Mat_<float>();
}

bool FaceTracker::alignToView(const cv::Mat_<float>& s, const LinearModel& shapeModel,
                              const std::vector<LinearShapeRegressor>& cascade, cv::Mat_<float>& parameters,
                              cv::Mat_<float>& regularised, cv::Matx23f& T) {
  if (cascade.empty()) return false;
  // A failed projection is fatal only for a model with modes; a model without modes is
  // reconstructed from empty parameters.
  if (!shapeModel.projectInto(s, parameters)) {
    if (shapeModel.modes() > 0) return false;
    parameters = cv::Mat_<float>();
  }
  // Clamping each mode to 2 standard deviations keeps an implausible tracked shape from reaching
  // the cascade.
  shapeModel.clamp(parameters, kShapeClampFactor);
  if (!shapeModel.reconstructInto(parameters, regularised)) return false;
  return geo::alignPoints2dTo(regularised, cascade[0].referenceShape, T) && finiteTransform(T);
}

bool FaceTracker::setupFeatureInto(const cv::Mat& image, const cv::Mat_<float>& shapeIn,
                                   const LinearModel& shapeModel, const std::vector<LinearShapeRegressor>& cascade,
                                   cv::Matx23f& transform, bool& transformSet, cv::Mat_<float>& out) {
  // Reset first, so a failure on empty input reports no transform.
  transformSet = false;
  if (image.empty() || shapeIn.empty()) return false;
  if (!alignToView(shapeIn, shapeModel, cascade, shapeParameters_, regularised_, transform)) return false;
  transformSet = true;

  // The warp's source box, clipped to the image; pixels outside the image are sampled as the
  // border value 0.
  readRegion_ |= warpSource(transform, model().featureParameters.warpSize) & cv::Rect(0, 0, image.cols, image.rows);
  cv::warpAffine(image, warpedImage, transform, model().featureParameters.warpSize, cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  if (!feature.setup(warpedImage)) return false;
  // The regularised shape, not shapeIn, is mapped into the normalised frame and starts the
  // cascade.
  geo::transform2dInto(regularised_, transform, out);
  return true;
}

void FaceTracker::predictMotion(const cv::Mat_<unsigned char>& image) {
  // After start, the template comes from the placed shape and no motion is applied in this frame.
  if (!translationTrackerReady) {
    readRegion_ |= TranslationTrackerNCC::templateRect(shape, image.size());
    translationTracker.init(image, shape);
    translationTrackerReady = true;
    return;
  }
  const int oldX = translationTracker.rect.x;
  const int oldY = translationTracker.rect.y;
  readRegion_ |= translationTracker.searchWindow(image.size());
  translationTracker.track(image);
  // Only the template rectangle's integer shift is applied, equally to each landmark; for example,
  // a move from (100, 80) to (103, 78) adds 3 to every x and -2 to every y.
  const int dx = translationTracker.rect.x - oldX;
  const int dy = translationTracker.rect.y - oldY;
  if (dx == 0 && dy == 0) return;
  const int n = shape.rows / 2;
  for (int i = 0; i < n; ++i) {
    shape(2 * i) += static_cast<float>(dx);
    shape(2 * i + 1) += static_cast<float>(dy);
  }
}

void FaceTracker::estimateEyeCentres(const cv::Matx23f& inverse) {
  eyePoints.clear();
  // The eye stages run only within 20 degrees of frontal yaw, and the negated test also rejects a
  // NaN yaw; otherwise eyePoints stays empty and gaze is skipped.
  if (!(std::abs(static_cast<double>(pose(1) * 180.f) / CV_PI) < 20.0)) return;

  cv::Point_<float> first, second;
  if (!eyeCentres(shape, model().firstEyeIndices, model().secondEyeIndices, first, second)) return;
  // Eye centres are taken from the normalised shape, where the eye cascade runs, and packed as x1,
  // y1, x2, y2.
  eyeVector_.create(4, 1);
  eyeVector_(0) = first.x;
  eyeVector_(1) = first.y;
  eyeVector_(2) = second.x;
  eyeVector_(3) = second.y;

  runCascade(model().eyeRegressors, stageWork_[3], eyeVector_, false);
  const cv::Mat_<float>& e = eyeVector_;
  if (e.total() != 4) return;
  // Brought to image pixels like the shape; a non-finite result leaves eyePoints empty.
  geo::transform2dInPlace(eyeVector_, inverse);
  if (!allFinite(e)) return;
  eyePoints.emplace_back(e(0), e(1));
  eyePoints.emplace_back(e(2), e(3));
}

void FaceTracker::smoothPoints(const cv::Mat_<unsigned char>& image) {
  const int n = shape.rows / 2;
  if (n == 0) return;
  const int rows = 2 * n;
  // The flow follows the landmarks plus two extra points (four rows) at the eyes.
  flowPoints_.create(rows + 4, 1);
  for (int r = 0; r < rows; ++r) flowPoints_(r) = shape(r);
  float* extra = flowPoints_.ptr<float>(rows);
  cv::Point_<float> first, second;

  // Refined eye points come first, then eye centres from the landmarks, then filler values, so
  // that there are always n + 2 points.
  if (eyePoints.size() == 2) {
    extra[0] = eyePoints[0].x;
    extra[1] = eyePoints[0].y;
    extra[2] = eyePoints[1].x;
    extra[3] = eyePoints[1].y;
  } else if (eyeCentres(shape, model().firstEyeIndices, model().secondEyeIndices, first, second)) {
    extra[0] = first.x;
    extra[1] = first.y;
    extra[2] = second.x;
    extra[3] = second.y;
  } else {
    // The flow tracker always follows n + 2 points; repeat the first landmarks.
    for (int r = 0; r < 4; ++r) extra[r] = r < rows ? shape(r) : shape(r % rows);
  }

  flowTracker.calcFlow(image, flowPoints_);
  // If the flow returns another size, shape keeps its pre-flow values.
  if (flowPoints_.total() != static_cast<std::size_t>(rows + 4)) return;

  for (int r = 0; r < rows; ++r) shape(r) = flowPoints_(r);
  // Only refined eye points take the tracked extras; eye centres and filler are discarded.
  if (eyePoints.size() == 2) {
    eyePoints[0] = cv::Point_<float>(flowPoints_(rows), flowPoints_(rows + 1));
    eyePoints[1] = cv::Point_<float>(flowPoints_(rows + 2), flowPoints_(rows + 3));
  }
}

void FaceTracker::storeCopy(cv::Mat_<float>& dst, const cv::Mat_<float>& src) {
  // The buffer is reused only when dst is its sole owner, the sizes match and src is not dst;
  // otherwise a fresh clone, so an earlier holder of dst keeps its values.
  if (dst.data != nullptr && dst.u != nullptr && dst.u->refcount == 1 && dst.size() == src.size() &&
      dst.data != src.data) {
    src.copyTo(dst);
  } else {
    dst = src.clone();
  }
}

void FaceTracker::computeHeadAngles() { headAngles(pose, pitch, yaw, roll); }

void FaceTracker::headAngles(const cv::Mat_<float>& poseVector, float& pitchOut, float& yawOut, float& rollOut) {
  pitchOut = yawOut = rollOut = 0.f;
  // Anything but a vector of at least three elements gives zero angles.
  if (poseVector.total() < 3 || (poseVector.rows != 1 && poseVector.cols != 1)) return;
  const cv::Matx33f R = rotationFromVector(poseVector(0), poseVector(1), poseVector(2));
  // w is the scalar part of the rotation's unit quaternion, half the root of 1 + trace; for
  // example, the identity has trace 3, so w = 1 and all three angles are 0.
  const float w = 0.5f * std::sqrt(((R(0, 0) + 1.f) + R(1, 1)) + R(2, 2));
  double p, y, r;
  if (w > 1e-3f) {
    const double x4 = static_cast<double>(R(2, 1) - R(1, 2)) / (4.0 * w);
    const double y4 = static_cast<double>(R(0, 2) - R(2, 0)) / (4.0 * w);
    const double z4 = static_cast<double>(R(1, 0) - R(0, 1)) / (4.0 * w);
    const double wd = w;
    p = std::atan2(2.0 * (x4 * wd - y4 * z4), wd * wd - x4 * x4 - y4 * y4 + z4 * z4);
    // Clamped because rounding can push the argument of asin just outside [-1, 1].
    y = std::asin(std::max(-1.0, std::min(1.0, 2.0 * (x4 * z4 + y4 * wd))));
    r = std::atan2(2.0 * (z4 * wd - x4 * y4), x4 * x4 + wd * wd - y4 * y4 - z4 * z4);
  } else {
    // Near a half turn w vanishes (or the square root's argument rounds below 0)
    // and the quaternion loses its precision; for a unit quaternion the three
    // expressions above equal these entries of R, which stay exact.
    p = std::atan2(-static_cast<double>(R(1, 2)), static_cast<double>(R(2, 2)));
    y = std::asin(std::max(-1.0, std::min(1.0, static_cast<double>(R(0, 2)))));
    r = std::atan2(-static_cast<double>(R(0, 1)), static_cast<double>(R(0, 0)));
  }
  // A non-finite result leaves the zeros written above.
  if (!std::isfinite(p) || !std::isfinite(y) || !std::isfinite(r)) return;
  pitchOut = static_cast<float>(p);
  yawOut = static_cast<float>(y);
  rollOut = static_cast<float>(r);
}

void FaceTracker::stop() {
  loseFace();
  // The flow tracker is reset too, so a new face does not continue the previous point history.
  flowTracker.reset();
}

bool FaceTracker::start(const cv::Mat_<float>& placedShape) {
  stop();
  // A column of x, y pairs with finite values; an odd row count or several columns are refused.
  if (placedShape.empty() || placedShape.cols != 1 || placedShape.rows % 2 != 0 || !allFinite(placedShape))
    return false;
  preparePose();
  // shape shares placedShape's buffer rather than copying it.
  shape = placedShape;
  return true;
}

void FaceTracker::preparePose() {
  // A loaded model arrives prepared; only a model built by hand gets here, and
  // it is changed before any frame reads it.
  if (!model().posePredictor.initialised) editModel().posePredictor.init();
}

FaceModel& FaceTracker::editModel() {
  // Copy-on-write: while another tracker holds the model, this one first takes a deep clone, so
  // the others keep the original matrices.
  if (model_.use_count() > 1) model_ = std::make_shared<FaceModel>(model_->clone());
  return *model_;
}

void FaceTracker::shareModel(const FaceTracker& other) {
  // Stops first, so no shape tracked with the previous model carries over.
  stop();
  model_ = other.model_;
}

bool FaceTracker::place(int x, int y, int w, int h) {
  stop();
  // Only x and w are checked here; y and h are left to placeByEyes.
  if (x < 0 || w < 1) return false;
  cv::Mat_<float> placed;
  try {
    const FaceModel& m = model();
    if (!placeByEyes(m.initialShape, m.firstEyeIndices, m.secondEyeIndices, x, y, w, h, placed)) return false;
  } catch (const std::exception&) {
    // OpenCV errors during placement count as a failed placement rather than propagating.
    return false;
  }
  return start(placed);
}

bool FaceTracker::reset(int x, int y, int w, int h) {
  std::printf("enter 1\n");
  stop();
  std::printf("enter 2\n");
  // place stops again before starting from the placed shape.
  return place(x, y, w, h);
}

}  // namespace zeq

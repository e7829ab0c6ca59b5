/*
 * Wraps one FaceTracker engine, held by owning pointer, with face search, landmark publishing and
 * head-pose solving. initialise, initialiseFromMemory, load and shareModel each replace the engine
 * before loading. track() checks the frame and, while searching_, runs the detector and places the
 * engine on the first face found; update() then refreshes the published points, the expressions
 * and the lost-face record. The pose queries build point lists from the engine's 2D and 3D shapes
 * and solve them with OpenCV. getTransform and getTransformEX each keep their own seed, and reuse
 * it on the next call while reuse_last_frame holds. swap and swapSearch exchange this state
 * between trackers.
 */
#include "tracker/Tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "engine/pose/BackProjection.h"
#include "engine/tracking/EyeCentres.h"
#include "engine/tracking/Placement.h"


namespace zeq {


namespace {

// getPoints hands outputPoints_ out as a flat float array, which relies on this layout.
static_assert(sizeof(std::array<cv::Point_<float>, Tracker::kOutputPoints>) == 2 * Tracker::kOutputPoints * sizeof(float),
              "output points must be packed x, y pairs");

constexpr int kReferencePoints = 34;  // the reference distances use 3D points up to 33
// The highest landmark index in selected; publish copies nothing from a shape or confidence
// shorter than this.
constexpr int kHighestSelected = layout::highestPublished();

void reportMissingEngine() { std::fputs("Tracker has not been initialised!\n", stderr); }

// A continuous float view of m (no copy when it already is one).
cv::Mat_<float> continuousFloats(const cv::Mat_<float>& m) { return m.isContinuous() ? m : m.clone(); }

// Squares are summed in double and rounded to float only once, at the end.
float distance3(const float* a, const float* b) {
  const float dx = a[0] - b[0];
  const float dy = a[1] - b[1];
  const float dz = a[2] - b[2];
  const double sq = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz;
  return static_cast<float>(std::sqrt(sq));
}

// cv::checkRange with its defaults is true only when no element is NaN or infinite.
bool allFinite(const cv::Mat& m) { return cv::checkRange(m); }

// The 2D landmarks and the first n points of the 3D shape as point lists (no
// copy when the engine's matrices are continuous); false when the 3D shape does
// not cover every landmark or there are too few points for the solver.
struct PointViews {
  // Number of points, half of the 2D shape's floats; the 3D shape may hold more.
  int n = 0;
  cv::Mat_<float> shape;
  cv::Mat_<float> shape3D;
  // image and object share data with shape and shape3D, so they stay valid only while this struct
  // lives.
  cv::Mat image;   // n x 1, two channels, over shape
  cv::Mat object;  // n x 1, three channels, over shape3D
};

bool makePointViews(const FaceTracker& engine, PointViews& views) {
  views.shape = continuousFloats(engine.shape);
  views.shape3D = continuousFloats(engine.shape3D);
  const int n = static_cast<int>(views.shape.total() / 2);
  // Each landmark needs three 3D floats; a 3D shape shorter than 3 * n is refused.
  if (n < Tracker::kMinSolverPoints || views.shape3D.total() < 3 * static_cast<size_t>(n)) return false;
  views.n = n;
  views.image = cv::Mat(n, 1, CV_32FC2, views.shape.ptr<float>());
  views.object = cv::Mat(n, 1, CV_32FC3, views.shape3D.ptr<float>());
  return true;
}

cv::Mat_<float> cameraMatrixFrom(const float* camera) {
  cv::Mat_<float> K(3, 3);
  // camera is read row-major: camera[2] is cx and camera[5] is cy.
  for (int i = 0; i < 9; ++i) K(i / 3, i % 3) = camera[i];
  return K;
}

cv::Mat distortionFrom(const float* distortion) {
  // An empty Mat tells OpenCV there is no lens distortion.
  if (!distortion) return cv::Mat();
  cv::Mat_<float> d(5, 1);
  for (int i = 0; i < 5; ++i) d(i) = distortion[i];
  return std::move(d);
}

// NaN fails every comparison, so it is rejected as well.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// The 3 x 1 double vector as floats; false when a value is not finite after the
// narrowing cast (a double beyond the float range becomes infinity) or exceeds limit.
bool narrowed(const cv::Mat& v, double limit, float (&out)[3]) {
  if (v.total() != 3 || v.depth() != CV_64F) return false;
  const cv::Mat_<double> d = v;
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<float>(d(i));
    if (!std::isfinite(out[i]) || std::fabs(d(i)) > limit) return false;
  }
  return true;
}

// A pose explains the landmarks when its reprojection error stays below their
// own spread about their centroid (RMS, pixels); a solver that diverged or
// stalled on a degenerate start fails this by orders of magnitude.
bool explainsLandmarks(const cv::Mat& object, const cv::Mat& image, const cv::Mat& K, const cv::Mat& dist,
                       const cv::Mat& rvec, const cv::Mat& tvec) {
  cv::Mat projected;
  try {
    cv::projectPoints(object, rvec, tvec, K, dist, projected);
    projected.convertTo(projected, CV_64F);
  } catch (const cv::Exception&) {
    return false;
  }
  // Sums of squares are compared, which is the same test as comparing RMS values over the same n.
  // With landmarks (0,0), (2,0) and (1,3), the centroid is (1,1) and the spread is 2 + 2 + 4 = 8,
  // so the total squared reprojection error must not exceed 8.
  const int n = image.rows;
  if (n == 0 || projected.total() != static_cast<std::size_t>(n) || projected.channels() != 2) return false;
  projected = projected.reshape(2, n);
  cv::Point2d centre(0, 0);
  for (int i = 0; i < n; ++i) centre += cv::Point2d(image.at<cv::Vec2f>(i)[0], image.at<cv::Vec2f>(i)[1]);
  centre *= 1.0 / n;
  double error = 0.0, spread = 0.0;
  for (int i = 0; i < n; ++i) {
    const cv::Point2d p(image.at<cv::Vec2f>(i)[0], image.at<cv::Vec2f>(i)[1]);
    const cv::Vec2d q = projected.at<cv::Vec2d>(i);
    const cv::Point2d d = cv::Point2d(q[0], q[1]) - p;
    const cv::Point2d c = p - centre;
    error += d.dot(d);
    spread += c.dot(c);
  }
  return std::isfinite(error) && error <= spread;
}

}  // namespace

Tracker::~Tracker() {
  delete faceTracker;
  faceTracker = nullptr;
}

// The next solveTransform starts from scratch with EPnP and no guess.
void Tracker::forgetPoses() {
  reuse_last_frame = false;
  transformSeed_ = SolverSeed();
  transformEXSeed_ = SolverSeed();
}

void Tracker::releaseData() {
  delete faceTracker;
  faceTracker = nullptr;
  modelReady_ = false;
  searching_ = true;
  forgetPoses();
}

// Unlike releaseData, this also clears the error and the expression state, and leaves a fresh,
// unloaded engine in place.
void Tracker::replaceEngine() {
  delete faceTracker;
  faceTracker = nullptr;
  forgetPoses();
  modelReady_ = false;
  searching_ = true;
  lastError_.clear();
  expressions_ = ExpressionEstimator();
  faceTracker = new FaceTracker();
}

void Tracker::swap(Tracker& other) noexcept {
  std::swap(faceTracker, other.faceTracker);
  std::swap(reuse_last_frame, other.reuse_last_frame);
  std::swap(modelReady_, other.modelReady_);
  std::swap(searching_, other.searching_);
  lastError_.swap(other.lastError_);
  // Detector, profile and search state go through swapSearch, so FaceSessions can swap them back
  // alone.
  swapSearch(other);
  std::swap(lastFaceBox_, other.lastFaceBox_);
  faces_.swap(other.faces_);
  std::swap(outputPoints_, other.outputPoints_);
  std::swap(outputConfidence_, other.outputConfidence_);
  std::swap(referenceDistances_, other.referenceDistances_);
  std::swap(expressions_, other.expressions_);
  // cv::swap exchanges the Mat headers, so the seeds' data is not copied.
  const auto swapSeeds = [](SolverSeed& a, SolverSeed& b) {
    cv::swap(a.rvec, b.rvec);
    cv::swap(a.tvec, b.tvec);
    std::swap(a.solved, b.solved);
  };
  swapSeeds(transformSeed_, other.transformSeed_);
  swapSeeds(transformEXSeed_, other.transformEXSeed_);
}

void Tracker::swapSearch(Tracker& other) noexcept {
  std::swap(detector_, other.detector_);
  std::swap(profile_, other.profile_);
  std::swap(search_, other.search_);
}

void Tracker::computeReferenceDistances() {
  float* out = referenceDistances_.data();
  const cv::Mat_<float> mean = continuousFloats(faceTracker->model().referenceModel3D.mean);
  // Points 0, 16, 27 and 33 of the mean 3D reference need at least kReferencePoints points.
  if (!faceTracker->model().hasModel3D || mean.total() < 3 * static_cast<size_t>(kReferencePoints)) {
    // No usable 3D reference (none, too short, or switched off by the model
    // checks): zero distances make the 3D scale unavailable.
    for (int i = 0; i < 4; ++i) out[i] = 0.f;
    return;
  }
  const float* p = mean.ptr<float>();
  const float* p0 = p + 3 * 0;
  const float* p16 = p + 3 * 16;
  const float* p27 = p + 3 * 27;
  const float* p33 = p + 3 * 33;
  // getScale3D uses out[0] (0 to 16) and out[3] (27 to 33); out[1] and out[2] are kept alongside
  // them.
  out[0] = distance3(p0, p16);
  out[1] = distance3(p0, p27);
  out[2] = distance3(p27, p16);
  out[3] = distance3(p27, p33);
}

int Tracker::initialise(const char* modelDir) {
  replaceEngine();
  // A null directory yields -1 without touching the engine; the reference distances are still
  // computed from whatever the engine then holds.
  const int result = modelDir ? faceTracker->initialiseWithCombinedModel(std::string(modelDir)) : -1;
  computeReferenceDistances();
  modelReady_ = result == 0;
  lastError_ = modelDir ? faceTracker->lastError() : "No model directory given";
  return result;
}

int Tracker::initialiseFromMemory(const unsigned char* data, std::size_t size) {
  replaceEngine();
  const int result = faceTracker->initialiseWithCombinedModel(data, size);
  computeReferenceDistances();
  modelReady_ = result == 0;
  lastError_ = faceTracker->lastError();
  return result;
}

int Tracker::load(const char* path) {
  replaceEngine();
  // This path never measures the 3D reference; zero distances keep getScale3D from using them.
  referenceDistances_.fill(0.f);
  const int result = path ? faceTracker->load(path) : -1;
  modelReady_ = result == 0;
  lastError_ = path ? faceTracker->lastError() : "No model file given";
  return result;
}

// The engine is replaced before the check, so a refused share still leaves this tracker with an
// empty engine and modelReady_ false.
int Tracker::shareModel(const Tracker& other) {
  replaceEngine();
  if (!other.faceTracker || !other.modelReady_) {
    lastError_ = "No loaded model to share";
    return -1;
  }
  faceTracker->shareModel(*other.faceTracker);
  // Smoothing, threshold, reference distances and detector follow the other tracker, so a shared
  // tracker behaves like its source.
  faceTracker->smoothing = other.faceTracker->smoothing;
  faceTracker->threshold = other.faceTracker->threshold;
  referenceDistances_ = other.referenceDistances_;
  detector_ = other.detector_;
  modelReady_ = true;
  return 0;
}

bool Tracker::frameRegion(int width, int height, cv::Rect& roi) const {
  return !searching_ && faceTracker != nullptr && faceTracker->frameRegion(width, height, roi);
}

int Tracker::update(const unsigned char* grey, int width, int height) {
  if (!faceTracker) {
    reportMissingEngine();
    searching_ = true;
    return -1;
  }
  const bool wasTracking = !searching_;
  const int result = faceTracker->update(grey, width, height);
  publish();
  // Zero means lost and a negative value means an engine error; both send the next track() back to
  // searching.
  searching_ = result <= 0;
  if (result > 0) measureExpressions();
  if (search_.options().extended()) {
    if (result > 0) {
      lastFaceBox_ = faceBox();
    } else if (wasTracking && result == 0) {
      search_.lost(lastFaceBox_);
    }
  }
  return result;
}

cv::Rect Tracker::faceBox() const {
  if (!faceTracker || faceTracker->shape.empty()) return cv::Rect();
  const cv::Mat_<float>& s = faceTracker->shape;
  // The shape is read as interleaved x, y pairs; floor and ceil make the box cover every landmark.
  float x0 = s(0), y0 = s(1), x1 = s(0), y1 = s(1);
  for (int i = 1; i < s.rows / 2; ++i) {
    x0 = std::min(x0, s(2 * i));
    x1 = std::max(x1, s(2 * i));
    y0 = std::min(y0, s(2 * i + 1));
    y1 = std::max(y1, s(2 * i + 1));
  }
  return cv::Rect(cv::Point(cvFloor(x0), cvFloor(y0)), cv::Point(cvCeil(x1), cvCeil(y1)));
}

void Tracker::measureExpressions() {
  const FaceTracker& e = *faceTracker;
  if (e.confidence.empty() || e.shape3D.empty()) return;
  // The expressions get the mean of all landmark confidences, and the gaze only when the
  // head-frame conversion succeeds.
  const float meanConfidence = static_cast<float>(cv::mean(e.confidence)[0]);
  cv::Point3f headGaze[2];
  const bool withGaze = ExpressionEstimator::headFrameGaze(e.gazeVectors, e.pose, headGaze);
  expressions_.update(e.shape3D, meanConfidence, e.pitch, e.yaw, withGaze ? headGaze : nullptr);
}

bool Tracker::calibrateNeutral() {
  return faceTracker && !faceTracker->shape.empty() && expressions_.calibrateNeutral();
}

// Writes both eye centres, then two unit gaze vectors, and writes out only when every value is
// finite. Engine eye points and gaze vectors come first; the landmark eye centres and the pose's
// facing direction are the fallbacks.
bool Tracker::getEyes(float* out) const {
  if (!out || !faceTracker || faceTracker->shape.empty()) return false;
  const FaceTracker& e = *faceTracker;
  cv::Point_<float> eyes[2];
  if (e.eyePoints.size() == 2) {
    eyes[0] = e.eyePoints[0];
    eyes[1] = e.eyePoints[1];
  } else if (!eyeCentres(e.shape, e.model().firstEyeIndices, e.model().secondEyeIndices, eyes[0], eyes[1])) {
    return false;
  }
  cv::Point3_<float> gaze[2];
  if (e.gazeVectors.size() == 2) {
    gaze[0] = e.gazeVectors[0];
    gaze[1] = e.gazeVectors[1];
  } else {
    // The face looks along -z of its own frame.
    PoseTerms pose;
    if (!readPose(e.pose, pose)) return false;
    gaze[0] = gaze[1] = cv::Point3_<float>(-pose.R(0, 2), -pose.R(1, 2), -pose.R(2, 2));
  }
  float values[kEyeValues] = {eyes[0].x, eyes[0].y, eyes[1].x, eyes[1].y};
  for (int k = 0; k < 2; ++k) {
    const float n = std::sqrt(gaze[k].dot(gaze[k]));
    if (!(n > 0.f) || !std::isfinite(n)) return false;
    values[4 + 3 * k] = gaze[k].x / n;
    values[5 + 3 * k] = gaze[k].y / n;
    values[6 + 3 * k] = gaze[k].z / n;
  }
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  std::copy(values, values + kEyeValues, out);
  return true;
}

void Tracker::publish() {
  if (!faceTracker) return;
  const FaceTracker& e = *faceTracker;
  if (e.shape.empty()) return;
  const cv::Mat_<float> shape = continuousFloats(e.shape);
  // A shape too short for every selected index keeps the previously published points.
  if (shape.total() >= 2 * static_cast<size_t>(kHighestSelected + 1)) {
    const float* s = shape.ptr<float>();
    for (int i = 0; i < kOutputPoints; ++i) {
      outputPoints_[i] = cv::Point_<float>(s[2 * selected[i]], s[2 * selected[i] + 1]);
    }
  }
  const cv::Mat_<float> conf = continuousFloats(e.confidence);
  if (conf.total() >= static_cast<size_t>(kHighestSelected + 1)) {
    const float* c = conf.ptr<float>();
    for (int i = 0; i < kOutputPoints; ++i) outputConfidence_[i] = c[selected[i]];
  }
}

// Always resets searching_ and the pose seed reuse, so a failed start leaves the tracker
// searching.
bool Tracker::readyToStart() {
  reuse_last_frame = false;
  searching_ = true;
  if (!faceTracker) {
    reportMissingEngine();
    return false;
  }
  if (!modelReady_) {
    faceTracker->stop();
    return false;
  }
  return true;
}

bool Tracker::startedIf(bool placed) {
  searching_ = !placed;
  expressions_.restart();
  return placed;
}

bool Tracker::reset(int x, int y, int width, int height) {
  return readyToStart() && startedIf(faceTracker->place(x, y, width, height));
}

bool Tracker::startOn(const cv::Rect& detection) {
  const cv::Rect box = FaceDetector::trackerBox(detection);
  return reset(box.x, box.y, box.width, box.height);
}

// The first detection is the one tracked; earlier lost-face state is cleared before placing.
int Tracker::search(const cv::Mat& grey) {
  if (detector_.empty()) {
    lastError_ = "No face detector is loaded: initialise with a valid face.xml";
    return status::kNoDetector;
  }
  find(grey, faces_);
  if (faces_.empty()) return status::kNoFace;
  search_.clearLost();
  if (!startOn(faces_.front())) {
    lastError_ = modelReady_ ? "The tracker could not be placed on the detected face"
                             : "The tracker could not be placed: no tracker model is loaded";
    return status::kPlacementRefused;
  }
  return status::kTracked;
}

bool Tracker::startOn(const FoundFace& face) {
  // An upright detection in the default view is placed by its box alone.
  if (face.angle == 0.f && face.view == 0) return startOn(face.box);
  if (!readyToStart()) return false;
  cv::Mat_<float> placed;
  if (!placeFound(face, placed)) {
    faceTracker->stop();
    return false;
  }
  return startedIf(faceTracker->start(placed));
}

// The reference shape placed into the box the cascade found, in the frame it
// searched, then turned back into the frame.
bool Tracker::placeFound(const FoundFace& face, cv::Mat_<float>& placed) const {
  const FaceTracker& e = *faceTracker;
  // View 0 uses the model's initial shape; other views take the engine's reference for that view.
  const cv::Mat_<float> reference = face.view == 0 ? e.model().initialShape : e.viewReference(face.view);
  const cv::Rect box = FaceDetector::trackerBox(face.box);
  bool ok = false;
  try {
    ok = placeByEyes(reference, e.model().firstEyeIndices, e.model().secondEyeIndices, box.x, box.y, box.width,
                     box.height, placed);
  } catch (const std::exception&) {
    return false;
  }
  if (!ok) return false;
  // The landmarks the placement shifts are the ones it turns.
  const int turned = std::min(placed.rows / 2, static_cast<int>(layout::kLandmarks));
  for (int i = 0; i < 2 * turned; i += 2) {
    const cv::Point2f p = face.toFrame(cv::Point2f(placed(i), placed(i + 1)));
    placed(i) = p.x;
    placed(i + 1) = p.y;
  }
  return true;
}

int Tracker::track(const cv::Mat& grey) {
  // Cleared on every frame, so the detections FaceSessions reuses come only from this frame's
  // search.
  faces_.clear();
  if (grey.type() != CV_8UC1 || !grey.isContinuous() || grey.cols < 1 || grey.rows < 1 ||
      grey.cols > kMaxImageSide || grey.rows > kMaxImageSide) {
    lastError_ = "The tracker takes 8-bit grey frames with sides in 1 .. " + std::to_string(kMaxImageSide);
    return status::kBadFrame;
  }
  if (searching_) {
    const int found = search(grey);
    if (found != status::kTracked) return found;
  }
  const int result = update(grey.data, grey.cols, grey.rows);
  if (result < 0) return status::kEngineError;
  // Positive engine results pass through unchanged, 0 becomes kLost and negative values become
  // kEngineError.
  return result > 0 ? result : status::kLost;
}

const float* Tracker::getPoints() const {
  if (!faceTracker || faceTracker->shape.empty()) return nullptr;
  // Points stay readable after a lost frame, holding the last published values.
  return reinterpret_cast<const float*>(outputPoints_.data());
}

const float* Tracker::getConfidence() const {
  if (!faceTracker || faceTracker->confidence.empty()) return nullptr;
  return outputConfidence_.data();
}

float Tracker::getPitchRadians() const { return faceTracker ? faceTracker->pitch : 0.f; }
float Tracker::getYawRadians() const { return faceTracker ? faceTracker->yaw : 0.f; }
float Tracker::getRollRadians() const { return faceTracker ? faceTracker->roll : 0.f; }
bool Tracker::getSmoothing() const { return faceTracker ? faceTracker->smoothing : false; }

void Tracker::setSmoothing(bool smoothing) {
  if (faceTracker) faceTracker->smoothing = smoothing;
}

void Tracker::setThreshold(float t) {
  if (!faceTracker || std::isnan(t)) return;
  // NaN is ignored and other values are clamped to 0..1; for example 1.5 becomes 1 and -0.2
  // becomes 0.
  faceTracker->threshold = t < 0.f ? 0.f : (t > 1.f ? 1.f : t);
}

// Without an engine or shape the outputs become -1. An out-of-range camera, a failed solve or an
// unexplained pose leaves them untouched. The solve uses EPnP with no distortion and no seed.
void Tracker::getTranslation(float& x, float& y, float& z, float focal, float cx, float cy) const {
  if (!faceTracker || faceTracker->shape.empty()) {
    x = y = z = -1.f;
    return;
  }
  if (!within(focal, kMinFocal, kMaxFocal) || !within(cx, -kMaxPrincipal, kMaxPrincipal) ||
      !within(cy, -kMaxPrincipal, kMaxPrincipal))
    return;
  PointViews views;
  if (!makePointViews(*faceTracker, views)) return;
  const cv::Matx33d K(focal, 0.0, cx, 0.0, focal, cy, 0.0, 0.0, 1.0);
  cv::Mat rvec, tvec;
  try {
    if (!cv::solvePnP(views.object, views.image, K, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_EPNP)) return;
  } catch (const cv::Exception&) {
    return;
  }
  float t[3];
  if (!narrowed(tvec, kMaxTranslation, t) || !explainsLandmarks(views.object, views.image, cv::Mat(K), cv::Mat(), rvec, tvec))
    return;
  x = t[0];
  y = t[1];
  z = t[2];
}

void Tracker::getTranslationInImage(float& x, float& y) const {
  if (!faceTracker || faceTracker->shape.empty() || faceTracker->pose.total() < 6) return;
  const cv::Mat_<float> pose = continuousFloats(faceTracker->pose);
  // Pose elements 3 and 4 hold the image translation and element 5 the scale.
  x = pose(3);
  y = pose(4);
}

float Tracker::getScaleInImage() const {
  if (!faceTracker || faceTracker->shape.empty() || faceTracker->pose.total() < 6) return 0.f;
  const cv::Mat_<float> pose = continuousFloats(faceTracker->pose);
  return pose(5);
}

void Tracker::getScale3D(float& x, float& y, float& z) const {
  if (!faceTracker || faceTracker->shape.empty()) {
    x = y = z = 1.f;
    return;
  }
  const FaceTracker& e = *faceTracker;
  const cv::Mat_<float> shape3D = continuousFloats(e.shape3D);
  const size_t n = e.shape.total() / 2;
  // Both shapes must reach point 33, and the 3D shape must cover every 2D landmark.
  if (shape3D.total() < 3 * n || shape3D.total() < 3 * static_cast<size_t>(kReferencePoints)) return;
  const float ref0 = referenceDistances_[0];
  const float ref3 = referenceDistances_[3];
  if (!(ref0 > 0.f) || !(ref3 > 0.f) || !std::isfinite(ref0) || !std::isfinite(ref3)) return;
  const float* p = shape3D.ptr<float>();
  // A ratio to the reference, for example 12 against a reference of 10 gives x = 1.2. z stays 1
  // because no depth distance is measured.
  x = distance3(p + 3 * 0, p + 3 * 16) / ref0;
  y = distance3(p + 3 * 27, p + 3 * 33) / ref3;
  z = 1.f;
}

void Tracker::calibrationMatrixValues(const float* K, float width, float height, double apertureWidth,
                                      double apertureHeight, double& fovX, double& fovY, double& focalLength,
                                      double& aspectRatio) {
  if (!K) return;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(K[i])) return;
  }
  if (!(K[0] > 0.f) || !(K[4] > 0.f)) return;
  // Sides must lie in 1 .. kMaxImageSide; fractional sizes are truncated to int for OpenCV.
  if (!(width >= 1.f) || !(height >= 1.f) || !(width < kMaxImageSide + 1.f) || !(height < kMaxImageSide + 1.f)) return;
  if (!std::isfinite(apertureWidth) || !std::isfinite(apertureHeight)) return;
  const cv::Mat_<float> camera = cameraMatrixFrom(K);
  const cv::Size size(static_cast<int>(width), static_cast<int>(height));
  double fx = 0.0, fy = 0.0, focal = 0.0, aspect = 0.0;
  cv::Point2d principal;
  try {
    cv::calibrationMatrixValues(camera, size, apertureWidth, apertureHeight, fx, fy, focal, principal, aspect);
  } catch (const cv::Exception&) {
    return;
  }
  // The outputs are written only after OpenCV succeeds, so any rejected input leaves them
  // untouched.
  fovX = fx;
  fovY = fy;
  focalLength = focal;
  aspectRatio = aspect;
}

bool Tracker::cameraUsable(const float* camera, const float* distortion) {
  if (!camera) return false;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(camera[i])) return false;
  }
  if (!within(camera[0], kMinFocal, kMaxFocal) || !within(camera[4], kMinFocal, kMaxFocal)) return false;
  // Elements 1, 2 and 5 are the skew, cx and cy of a row-major camera matrix.
  for (int i : {1, 2, 5}) {
    if (!within(camera[i], -kMaxPrincipal, kMaxPrincipal)) return false;
  }
  if (distortion) {
    for (int i = 0; i < 5; ++i) {
      if (!within(distortion[i], -kMaxDistortion, kMaxDistortion)) return false;
    }
  }
  return true;
}

// Solves the head pose, seeded by the stored one when allowed, and writes the
// 4 x 4 transform. A failed, non-finite or absurd solve writes nothing and is
// not kept: the next call starts from scratch.
void Tracker::solveTransform(const cv::Mat& object, const cv::Mat& image, const float* camera,
                             const float* distortion, SolverSeed& seed, float* matrix) {
  const cv::Mat_<float> K = cameraMatrixFrom(camera);
  const cv::Mat dist = distortionFrom(distortion);
  // The seed is used only when the previous solve succeeded and nothing has since called
  // forgetPoses.
  const bool guess = reuse_last_frame && seed.solved;
  cv::Mat rvec = guess ? seed.rvec.clone() : cv::Mat::zeros(3, 1, CV_64F);
  cv::Mat tvec = guess ? seed.tvec.clone() : cv::Mat::zeros(3, 1, CV_64F);
  bool ok = false;
  try {
    // With a seed the iterative solver refines it; without one EPnP finds a pose from scratch.
    ok = cv::solvePnP(object, image, K, dist, rvec, tvec, guess, guess ? cv::SOLVEPNP_ITERATIVE : cv::SOLVEPNP_EPNP);
  } catch (const cv::Exception&) {
    ok = false;
  }
  float r[3], t[3];
  // A rotation vector is an angle times an axis; anything beyond a few turns is noise.
  ok = ok && narrowed(rvec, 100.0, r) && narrowed(tvec, kMaxTranslation, t) &&
       explainsLandmarks(object, image, K, dist, rvec, tvec);
  cv::Mat R;
  if (ok) {
    cv::Rodrigues(rvec, R);
    ok = allFinite(R);
  }
  if (!ok) {
    seed = SolverSeed();
    reuse_last_frame = false;
    return;
  }
  seed.rvec = rvec;
  seed.tvec = tvec;
  seed.solved = true;
  reuse_last_frame = true;
  const cv::Mat_<double> Rd = R;
  // Column-major output: matrix[4 * c + row] is R(row, c), and elements 12 to 14 hold the
  // translation.
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row) matrix[4 * c + row] = static_cast<float>(Rd(row, c));
    matrix[4 * c + 3] = 0.f;
  }
  for (int row = 0; row < 3; ++row) matrix[12 + row] = t[row];
  matrix[15] = 1.f;
}

void Tracker::getTransform(float* matrix, const float* camera, const float* distortion) {
  if (!matrix || !camera) return;
  if (!faceTracker || faceTracker->shape.empty() || faceTracker->shape3D.empty()) {
    // With no landmarks the next solve starts unseeded.
    reuse_last_frame = false;
    return;
  }
  if (!cameraUsable(camera, distortion)) return;
  PointViews views;
  if (!makePointViews(*faceTracker, views)) return;
  solveTransform(views.object, views.image, camera, distortion, transformSeed_, matrix);
}

void Tracker::getTransformEX(float* matrix, const float* camera, const float* distortion, const int* indices,
                             int count) {
  if (!matrix || !camera) return;
  if (!faceTracker || faceTracker->shape.empty() || faceTracker->shape3D.empty()) {
    reuse_last_frame = false;
    return;
  }
  // Needs at least kMinSolverPoints indices, each inside the landmark range; repeated indices are
  // accepted.
  if (!indices || count < kMinSolverPoints || !cameraUsable(camera, distortion)) return;
  PointViews views;
  if (!makePointViews(*faceTracker, views)) return;
  for (int i = 0; i < count; ++i) {
    if (indices[i] < 0 || indices[i] >= views.n) return;
  }
  cv::Mat image(count, 1, CV_32FC2);
  cv::Mat object(count, 1, CV_32FC3);
  for (int i = 0; i < count; ++i) {
    image.at<cv::Vec2f>(i) = views.image.at<cv::Vec2f>(indices[i]);
    object.at<cv::Vec3f>(i) = views.object.at<cv::Vec3f>(indices[i]);
  }
  solveTransform(object, image, camera, distortion, transformEXSeed_, matrix);
}

}  // namespace zeq

extern "C" {

// Allocation failure yields null instead of throwing across the C interface.
zeq::Tracker* createzeqTracker() { return new (std::nothrow) zeq::Tracker(); }

void destroyzeqTracker(zeq::Tracker* t) {
  delete t;  // the destructor frees the engine
}
}

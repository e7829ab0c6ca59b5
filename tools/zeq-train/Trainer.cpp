/*
 * Trains the tracker's model from annotated photos and assembles it into a FaceTracker. It fits a
 * 3D reference face, per-view 2D shape models and normalised reference frames, then draws starting
 * shapes for each photo. It then fits linear regression cascades one stage at a time and
 * per-landmark confidence classifiers, and learns a 3D deformation model. Every training pass goes
 * through forEachRun, which runs each sample on the thread's own Worker, normalises the frame as
 * the engine does, and hands the descriptor to a callback that adds moments per thread, per view
 * and per fit/tune split. The moments are merged into thread 0 and solved by ridge regression,
 * with the strength picked on the tuning photos. buildReference3D rewrites the yaws that
 * buildShapeModels and routesFor read, buildShapeModels sets the frames and modes that makeSamples
 * needs, and syncWorkers must run again whenever the cascades or classifiers change.
 */
#include "Trainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "Accumulators.h"
#include "Reference3D.h"
#include "engine/pose/BackProjection.h"
#include "engine/detection/FaceDetector.h"
#include "engine/tracking/LandmarkLayout.h"
#include "engine/regression/geometry.h"

namespace zeq {
namespace train {

namespace {

// Every 2D shape is a kRows x 1 column with landmark i at rows 2i (x) and 2i + 1 (y).
constexpr int kN = kPoints;       // landmarks
constexpr int kRows = 2 * kN;     // shape rows

// A fresh distribution is built on each call, so a draw depends only on the generator's state, and
// the whole sample set repeats for the same seed and call order.
double uniform(std::mt19937& rng, double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
double gauss(std::mt19937& rng, double sigma) { return std::normal_distribution<double>(0.0, sigma)(rng); }

// Rotation by `angle`, scaling by `scale` about `centre`, then a shift.
cv::Mat_<float> moveShape(const cv::Mat_<float>& s, const cv::Point2d& centre, double angle, double scale,
                          const cv::Point2d& shift) {
  // The map is x' = scale R(angle) (x - centre) + centre + shift. For example, with centre (0, 0),
  // angle 0, scale 2 and shift (5, 0), the point (1, 1) goes to (7, 2).
  Similarity m;
  m.a = scale * std::cos(angle);
  m.b = scale * std::sin(angle);
  m.tx = centre.x - (m.a * centre.x - m.b * centre.y) + shift.x;
  m.ty = centre.y - (m.b * centre.x + m.a * centre.y) + shift.y;
  return applySimilarity(m, s);
}

// An empty matrix stays empty, and a non-empty one gets its own buffer, because plain cv::Mat
// copies share their data.
cv::Mat_<float> deepClone(const cv::Mat_<float>& m) { return m.empty() ? cv::Mat_<float>() : m.clone(); }

// Each matrix is deep-copied, so a worker's or the assembled tracker's stage never shares storage
// with cascade_. refreshCopies is called after the matrices are set, as trainStage also does after
// building a stage.
LinearShapeRegressor cloneStage(const LinearShapeRegressor& s) {
  LinearShapeRegressor c;
  c.referenceShape = deepClone(s.referenceShape);
  c.mixMatrix = deepClone(s.mixMatrix);
  c.featureMatrix = deepClone(s.featureMatrix);
  c.offset = deepClone(s.offset);
  c.refreshCopies();
  return c;
}

// Same deep copy for a classifier. No refreshCopies call is made here.
LinearShapeClassifier cloneClassifier(const LinearShapeClassifier& s) {
  LinearShapeClassifier c;
  c.referenceShape = deepClone(s.referenceShape);
  c.mixMatrix = deepClone(s.mixMatrix);
  c.featureMatrix = deepClone(s.featureMatrix);
  c.offset = deepClone(s.offset);
  return c;
}

Sample makeSample(int photo, const cv::Mat_<float>& start, SampleKind kind) {
  Sample s;
  s.photo = photo;
  s.start = start;
  s.kind = kind;
  return s;
}

// Ridge strengths are given relative to this mean diagonal of X^T X, so the same list fits
// descriptors of any magnitude. For example, a trace of 30 over 3 rows gives 10, and a strength of
// 0.1 becomes lambda 1. The floor keeps lambda positive for an all-zero matrix.
double meanDiagonal(const Eigen::MatrixXd& m) { return std::max(m.trace() / m.rows(), 1e-12); }

// Classifier target for a mean normalised error.
float targetFor(double error, double good, double bad) {
  // A NaN or infinite error counts as a total failure. Otherwise the target is a linear ramp from
  // 1 at `good` to 0 at `bad`, clamped outside that range. With good 0.05 and bad 0.15, an error
  // of 0.1 gives 0.5.
  if (!std::isfinite(error)) return 0.f;
  return static_cast<float>(std::clamp((bad - error) / (bad - good), 0.0, 1.0));
}

}  // namespace

// Per-thread engine state: predict() and Feature keep scratch buffers, so each
// thread works on its own copies of the stages and its own FaceTracker.
struct Trainer::Worker {
  // Each worker owns its engine, so the scratch state of setupFeature and feature.extract is never
  // shared between threads.
  std::unique_ptr<FaceTracker> engine = std::make_unique<FaceTracker>();
  // Holds a single stage that carries only the view's reference shape. It is passed to
  // setupFeature so that the frame is normalised onto that view's reference.
  std::vector<LinearShapeRegressor> anchor[kViews];  // reference-only stage for setupFeature
  std::vector<LinearShapeRegressor> stages[kViews];
  LinearShapeClassifier classifier[kViews];
  cv::Mat_<float> descriptor;

  // Normalises the frame for `warp` exactly as the engine's update does.
  bool prepare(const cv::Mat& image, const cv::Mat_<float>& start, const LinearModel& model, int warp,
               cv::Mat_<float>& s0, cv::Mat_<float>& transform) {
    // s0 is the start shape in the normalised frame, and transform is the image-to-frame map that
    // forEachRun also applies to the truth. An empty result from either makes the caller skip the
    // sample.
    s0 = engine->setupFeature(image, start, model, anchor[warp], transform);
    return !s0.empty() && !transform.empty();
  }

  // Applies the first `count` trained stages in order, capped at the number this worker holds.
  // Each stage reads the engine's feature at the current shape and returns the updated shape.
  void run(int view, int count, cv::Mat_<float>& s) {
    for (int j = 0; j < count && j < static_cast<int>(stages[view].size()); ++j)
      s = stages[view][j].predict(engine->feature, s, true);
  }
};

// The clock starts here. elapsed() measures from this point, and the stage time budget is checked
// against it.
Trainer::Trainer(std::vector<Photo>& photos, const TrainOptions& options)
    : photos_(photos), opt_(options), begin_(std::chrono::steady_clock::now()) {}

Trainer::~Trainer() = default;

double Trainer::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
}

// The frontal model covers yaws up to 5 degrees inside frontalYaw on either side. With frontalYaw
// 15, a yaw of 12 picks the positive model and -8 the frontal one.
const LinearModel& Trainer::modelForYaw(float yaw) const {
  if (yaw > opt_.frontalYaw - 5) return shapeModel_[kPositive];
  if (yaw < -(opt_.frontalYaw - 5)) return shapeModel_[kNegative];
  return shapeModel_[kFrontal];
}

// Only fitting photos build the models. A photo can fall in two sets when sideYaw is below
// frontalYaw. The process exits if any view has fewer than 50 shapes.
void Trainer::buildShapeModels() {
  std::vector<cv::Mat_<float>> sets[kViews];
  for (const auto& p : photos_) {
    if (p.tune) continue;
    if (std::abs(p.yaw) <= opt_.frontalYaw) sets[kFrontal].push_back(p.truth);
    if (p.yaw >= opt_.sideYaw) sets[kPositive].push_back(p.truth);
    if (p.yaw <= -opt_.sideYaw) sets[kNegative].push_back(p.truth);
  }
  for (int v = 0; v < kViews; ++v) {
    if (sets[v].size() < 50) {
      std::printf("too few shapes (%zu) for the %s view\n", sets[v].size(), viewName(v));
      std::exit(1);
    }
    ShapeModelReport report;
    shapeModel_[v] = buildShapeModel(sets[v], opt_.shape, &report);
    nonRigidModes_[v] = report.nonRigidModes;
    std::printf("  %s shape model: %zu shapes, %d modes (+%d turned), %.1f %% of the non-rigid variance\n",
                viewName(v), sets[v].size(), report.nonRigidModes, report.rotatedModes,
                100.0 * report.varianceExplained);
  }

  // Normalised frame: the frontal mean centred in the warp with its landmark box
  // referenceBox pixels on its longer side. The side references are their means
  // aligned onto it, so that a face has the same scale in every view's frame
  // (the side cascades also run on the frontal frame between 5 and 15 degrees).
  const FeatParameters params;
  // The similarity maps the frontal mean so that the longer side of its landmark box equals
  // referenceBox and the box centre lands on the warp centre. For example, a 400 x 460 box with
  // referenceBox 100 gives k = 100 / 460.
  const cv::Rect2f box = landmarkBox(shapeModel_[kFrontal].mean);
  const double k = opt_.referenceBox / std::max(box.width, box.height);
  Similarity m;
  m.a = k;
  m.b = 0;
  m.tx = params.warpSize.width * 0.5 - k * (box.x + box.width * 0.5);
  m.ty = params.warpSize.height * 0.5 - k * (box.y + box.height * 0.5);
  reference_[kFrontal] = applySimilarity(m, shapeModel_[kFrontal].mean);
  for (int v : {kPositive, kNegative}) {
    // The side mean is aligned onto the frontal reference by least squares, so its scale and
    // rotation come from the frontal frame. Only the translation is changed below.
    Similarity onto = alignSimilarity(shapeModel_[v].mean, reference_[kFrontal]);
    // Same scale as the frontal frame, but centred: a turned face's landmarks
    // sit off-centre after the alignment, and the stages only care about scale
    // (they align the shape to their reference before every increment).
    const cv::Rect2f b = landmarkBox(applySimilarity(onto, shapeModel_[v].mean));
    onto.tx += params.warpSize.width * 0.5 - (b.x + b.width * 0.5);
    onto.ty += params.warpSize.height * 0.5 - (b.y + b.height * 0.5);
    reference_[v] = applySimilarity(onto, shapeModel_[v].mean);
  }
  for (int v = 0; v < kViews; ++v) {
    const cv::Rect2f b = landmarkBox(reference_[v]);
    std::printf("  %s reference: landmarks in x %.1f..%.1f, y %.1f..%.1f of the %dx%d frame\n", viewName(v), b.x,
                b.x + b.width, b.y, b.y + b.height, params.warpSize.width, params.warpSize.height);
  }
  // unitReference_ is the frontal reference centred on the origin with an RMS distance of 1 from
  // its centroid: moveShape gives (x - c) / r + c - c. Detection and far starts scale it by a
  // photo's RMS size.
  const cv::Point2d c = centroid(reference_[kFrontal]);
  const double r = rmsSize(reference_[kFrontal]);
  unitReference_ = moveShape(reference_[kFrontal], c, 0.0, 1.0 / r, -c);

  // What the engine's regularisation (project, clamp at 2, reconstruct) does
  // to real faces of the sizes a camera shows, upright and rolled by 20
  // degrees: the error it introduces, in the usual normalised units.
  for (int v = 0; v < kViews; ++v) {
    // This check is diagnostic only and changes no model. Each tuning truth of the view is scaled
    // to a given box width, moved well away from the origin and optionally rolled, then projected,
    // clamped at 2 and reconstructed.
    std::printf("  %s regularisation error on the tuning truths (face width: mean / max):", viewName(v));
    for (double width : {80.0, 200.0, 400.0, 600.0}) {
      double sum = 0, worst = 0;
      long n = 0;
      for (const auto& p : photos_) {
        if (!p.tune) continue;
        const bool inView = v == kFrontal ? std::abs(p.yaw) <= opt_.frontalYaw
                                          : (v == kPositive ? p.yaw >= opt_.sideYaw : p.yaw <= -opt_.sideYaw);
        if (!inView) continue;
        // k scales the truth's landmark box width to `width`. For example, a face 160 px wide
        // shown at 80 px gives k = 0.5.
        const double k = width / landmarkBox(p.truth).width;
        for (double roll : {0.0, 20.0}) {
          const cv::Mat_<float> s = moveShape(p.truth, centroid(p.truth), roll * CV_PI / 180, k, cv::Point2d(300, 300));
          cv::Mat_<float> params = shapeModel_[v].project(s);
          shapeModel_[v].clamp(params, 2.0f);
          const double e = normalisedError(shapeModel_[v].reconstruct(params), s);
          sum += e;
          worst = std::max(worst, e);
          ++n;
        }
      }
      std::printf(" %.0f px %.4f / %.4f;", width, sum / std::max(1L, n), worst);
    }
    std::printf("\n");
  }
}

// Each error gets a copy with x offset and yaw negated, so the list doubles (100 errors give 200).
// Sorting by yaw is required by the lower_bound search in detectionStart.
void Trainer::setPlacementErrors(std::vector<PlacementError> errors) {
  // Mirrored photos see the mirrored error.
  const std::size_t n = errors.size();
  for (std::size_t i = 0; i < n; ++i) {
    PlacementError m = errors[i];
    m.dx = -m.dx;
    m.yaw = -m.yaw;
    errors.push_back(m);
  }
  std::sort(errors.begin(), errors.end(), [](const PlacementError& a, const PlacementError& b) { return a.yaw < b.yaw; });
  placement_ = std::move(errors);
}

// The view is chosen from the start's yaw against the 3D reference, as the engine chooses it. A
// side view gets one route. A frontal view leaning to a side gets two routes: the frontal one and
// one that runs the side cascade in the frontal frame. A side of 0 counts as positive but is used
// only when not frontal.
std::vector<Route> Trainer::routesFor(const cv::Mat_<float>& start) const {
  const FaceTracker::ViewChoice v = FaceTracker::chooseView(yawOf(start, reference3D_.mean));
  const int side = v.side < 0 ? kNegative : kPositive;
  if (!v.frontal) return {{static_cast<signed char>(side), static_cast<signed char>(side)}};
  if (v.side != 0) return {{kFrontal, kFrontal}, {kFrontal, static_cast<signed char>(side)}};
  return {{kFrontal, kFrontal}};
}

// With no placement errors set, the start uses only the jitter below.
cv::Mat_<float> Trainer::detectionStart(const Photo& p, std::mt19937& rng) const {
  // Error of a photo with a similar yaw: the detector box sits differently on turned faces.
  PlacementError e;
  if (!placement_.empty()) {
    const auto it = std::lower_bound(placement_.begin(), placement_.end(), p.yaw,
                                     [](const PlacementError& a, float y) { return a.yaw < y; });
    // The error is drawn uniformly from up to 30 neighbours on each side of the photo's yaw
    // position in the sorted list. For example, with 200 errors and the yaw landing at index 10,
    // one of indices 0..40 is used.
    const long centre = it - placement_.begin();
    const long window = 30;
    const long lo = std::max<long>(0, centre - window);
    const long hi = std::min<long>(static_cast<long>(placement_.size()) - 1, centre + window);
    e = placement_[static_cast<std::size_t>(std::uniform_int_distribution<long>(lo, hi)(rng))];
  }
  // Offsets are in units of the truth's RMS size, with Gaussian jitter of 0.02 added to the
  // position and to the log scale.
  const double dx = e.dx + gauss(rng, 0.02), dy = e.dy + gauss(rng, 0.02);
  const double logScale = e.logScale + gauss(rng, 0.02);
  const cv::Point2d c = centroid(p.truth);
  const double s = rmsSize(p.truth);
  // The placement never turns the reference: roll shows up as rotation error.
  return moveShape(unitReference_, cv::Point2d(0, 0), 0.0, s * std::exp(logScale),
                   cv::Point2d(c.x + s * dx, c.y + s * dy));
}

// Starts from the truth and adds a frame-to-frame change: a non-rigid deformation in the view's
// modes, then a rigid shift, roll and scale. Each spread is multiplied by `widen`.
cv::Mat_<float> Trainer::trackingStart(const Photo& p, std::mt19937& rng, double widen) const {
  const LinearModel& model = modelForYaw(p.yaw);
  // The view is recovered by comparing the returned reference against the stored models.
  const int view = &model == &shapeModel_[kFrontal] ? kFrontal : &model == &shapeModel_[kPositive] ? kPositive : kNegative;
  // Non-rigid change since the previous frame, drawn in the model's modes and
  // brought to the face's size and roll.
  cv::Mat_<float> noise = cv::Mat_<float>::zeros(kRows, 1);
  for (int k = 0; k < nonRigidModes_[view]; ++k) {
    // Non-rigid modes start at column 4, after the similarity modes, which is where
    // buildShapeModel puts them. Dividing modeScale by scaleFactor recovers the standard
    // deviation, assuming the model was built with the same scaleFactor.
    const double sd = model.modeScale(4 + k) / opt_.shape.scaleFactor;
    noise += model.basis.col(4 + k) * static_cast<float>(gauss(rng, opt_.trackNonRigid * widen * sd));
  }
  // Only the rotation and scale of this alignment are applied to the noise, so a deformation drawn
  // in the mean's frame is resized and rolled like the face, without a shift.
  const Similarity toFace = alignSimilarity(model.mean, p.truth);
  cv::Mat_<float> s = p.truth.clone();
  for (int i = 0; i < kN; ++i) {
    const double x = noise(2 * i), y = noise(2 * i + 1);
    s(2 * i) += static_cast<float>(toFace.a * x - toFace.b * y);
    s(2 * i + 1) += static_cast<float>(toFace.b * x + toFace.a * y);
  }
  const double iod = interocular(p.truth);
  // The shift is proportional to the interocular distance, the roll is converted from degrees, and
  // the scale is log-normal around 1.
  const cv::Point2d shift(gauss(rng, opt_.trackTranslation * widen * iod), gauss(rng, opt_.trackTranslation * widen * iod));
  const double angle = gauss(rng, opt_.trackRotationDeg * widen * CV_PI / 180.0);
  const double scale = std::exp(gauss(rng, opt_.trackLogScale * widen));
  return moveShape(s, centroid(p.truth), angle, scale, shift);
}

cv::Mat_<float> Trainer::farStart(const Photo& p, std::mt19937& rng) const {
  const cv::Rect2f box = landmarkBox(p.truth);
  const double width = std::max(box.width, box.height);
  const double angle = uniform(rng, -35, 35) * CV_PI / 180.0;
  const double scale = std::exp(uniform(rng, -0.5, 0.5));
  const double radius = uniform(rng, 0.3, 0.9) * width;
  const double dir = uniform(rng, 0, 2 * CV_PI);
  const cv::Point2d c = centroid(p.truth);
  const cv::Point2d shift(radius * std::cos(dir), radius * std::sin(dir));
  // In half the cases the truth itself is moved. In the other half the unit reference is placed at
  // the truth's centroid and RMS size and then moved the same way.
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) return moveShape(p.truth, c, angle, scale, shift);
  const cv::Mat_<float> placed = moveShape(unitReference_, cv::Point2d(0, 0), 0.0, rmsSize(p.truth), c);
  return moveShape(placed, c, angle, scale, shift);
}

// Looks for a square away from the face to start a run on non-face content. Up to 30 candidates
// are tried; false means none fitted.
bool Trainer::backgroundStart(const Photo& p, std::mt19937& rng, cv::Mat_<float>& start) const {
  const cv::Rect2f face = landmarkBox(p.truth);
  // faceBox approximates where a detector would put the face: a square 1.1 times the landmark
  // box's longer side, centred horizontally, with its top raised 0.2 of its side above the
  // landmarks.
  const double faceSide = 1.1 * std::max(face.width, face.height);
  const cv::Rect2f faceBox(face.x + face.width * 0.5f - float(faceSide * 0.5), face.y - float(faceSide * 0.2),
                           float(faceSide), float(faceSide));
  for (int attempt = 0; attempt < 30; ++attempt) {
    // Sides are 0.6 to 1.5 times the face box and at least 40 px. A box may hang up to 0.3 of its
    // side past each image edge.
    const double side = faceSide * uniform(rng, 0.6, 1.5);
    if (side < 40) continue;
    const double x = uniform(rng, -0.3 * side, p.grey.cols - 0.7 * side);
    const double y = uniform(rng, -0.3 * side, p.grey.rows - 0.7 * side);
    const cv::Rect2f b(static_cast<float>(x), static_cast<float>(y), static_cast<float>(side), static_cast<float>(side));
    const float inter = (b & faceBox).area();
    // Candidates with an intersection over union above 0.1 with the face box are rejected.
    if (inter / (b.area() + faceBox.area() - inter) > 0.1f) continue;
    const double which = uniform(rng, 0, 1);
    // The reference used is frontal in 60 % of cases and each side in 20 %. An empty placement
    // counts as a failed attempt.
    const int view = which < 0.6 ? kFrontal : which < 0.8 ? kPositive : kNegative;
    start = placeInBox(reference_[view], FaceDetector::trackerBox(cv::Rect(b)));
    if (!start.empty()) return true;
  }
  return false;
}

void Trainer::makeSamples() {
  std::mt19937 rng(opt_.seed);
  samples_.clear();
  // Turns a fractional expected count into an integer with that mean. For example, 2.3 gives 2
  // with probability 0.7 and 3 with probability 0.3.
  auto fractional = [&rng](double expected) {
    int n = static_cast<int>(expected);
    if (uniform(rng, 0, 1) < expected - n) ++n;
    return n;
  };
  for (int i = 0; i < static_cast<int>(photos_.size()); ++i) {
    const Photo& p = photos_[i];
    // Tuning photos always get the strong counts.
    const bool strong = p.strong || p.tune;
    const int det = strong ? opt_.strongDetectionStarts : opt_.weakDetectionStarts;
    const int track = strong ? opt_.strongTrackingStarts : opt_.weakTrackingStarts;
    for (int j = 0; j < det; ++j) samples_.push_back(makeSample(i, detectionStart(p, rng), kDetectionStart));
    for (int j = 0; j < track; ++j) {
      const double widen = uniform(rng, 0, 1) < opt_.trackBigFraction ? 2.5 : 1.0;
      samples_.push_back(makeSample(i, trackingStart(p, rng, widen), kTrackingStart));
    }
    const int far = fractional(strong ? opt_.strongFarStarts : opt_.weakFarStarts);
    for (int j = 0; j < far; ++j) samples_.push_back(makeSample(i, farStart(p, rng), kFarStart));
    const int background = fractional(strong ? opt_.strongBackgroundStarts : opt_.weakBackgroundStarts);
    for (int j = 0; j < background; ++j) {
      cv::Mat_<float> s;
      if (backgroundStart(p, rng, s)) samples_.push_back(makeSample(i, s, kBackground));
    }
    // Covered faces, for the classifiers: a placement or a tracking start on the
    // photo with an occluder painted over part of the face.
    const int occluded = fractional(strong ? opt_.strongOccludedStarts : opt_.weakOccludedStarts);
    for (int j = 0; j < occluded; ++j) {
      // Occluded samples keep the detection or tracking kind. The regression passes skip them
      // unless occludedInCascades is set, and the classifiers see them all.
      const bool detection = uniform(rng, 0, 1) < 0.5;
      Sample smp = detection ? makeSample(i, detectionStart(p, rng), kDetectionStart)
                             : makeSample(i, trackingStart(p, rng, 1.0), kTrackingStart);
      smp.occluder = randomOccluder(p.truth, static_cast<int>(photos_.size()), rng);
      samples_.push_back(smp);
    }
  }
  // The view (or pair of views) the engine would run on each start.
  parallelRange(static_cast<int>(samples_.size()), opt_.threads, [&](int, int i) {
    const std::vector<Route> r = routesFor(samples_[i].start);
    samples_[i].routes = static_cast<signed char>(r.size());
    for (std::size_t j = 0; j < r.size(); ++j) samples_[i].route[j] = r[j];
  });
  // Counts are indexed by sample kind, so the array of 4 and the printed order follow the kinds'
  // values: detection, tracking, far, background. Background starts add to startError but are not
  // printed.
  long counts[4] = {0, 0, 0, 0}, perView[kViews] = {0, 0, 0}, occludedCount = 0;
  double startError[4] = {0, 0, 0, 0};
  for (const auto& s : samples_) {
    ++counts[s.kind];
    occludedCount += s.occluder.kind != Occluder::kNone;
    startError[s.kind] += normalisedError(s.start, photos_[s.photo].truth);
    for (int r = 0; r < s.routes; ++r) ++perView[s.route[r].cascade];
  }
  std::printf("  %zu starts: %ld detection, %ld tracking, %ld far, %ld background (%ld detection or tracking starts "
              "on occluded photos); runs per cascade: frontal %ld, positive %ld, negative %ld\n",
              samples_.size(), counts[0], counts[1], counts[2], counts[3], occludedCount, perView[0], perView[1],
              perView[2]);
  std::printf("  mean start error: detection %.4f, tracking %.4f, far %.4f\n", startError[0] / std::max(1L, counts[0]),
              startError[1] / std::max(1L, counts[1]), startError[2] / std::max(1L, counts[2]));
}

// Workers are created once, then refreshed on every call with clones of the current cascades and
// classifiers. A pass therefore runs the stages trained so far, and this must be called after
// cascade_ or classifier_ changes.
void Trainer::syncWorkers() {
  if (workers_.empty())
    for (int t = 0; t < opt_.threads; ++t) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    // Each engine's pose predictor gets the levelled 3D reference built in buildReference3D.
    w->engine->editModel().posePredictor.setShape(reference3D_.mean);
    for (int v = 0; v < kViews; ++v) {
      LinearShapeRegressor anchor;
      anchor.referenceShape = reference_[v].clone();
      w->anchor[v] = {anchor};
      w->stages[v].clear();
      for (const auto& s : cascade_[v]) w->stages[v].push_back(cloneStage(s));
      w->classifier[v] = cloneClassifier(classifier_[v]);
    }
  }
}

namespace {

// Moments per thread, per view, for the fitting [0] and the tuning [1] photos.
template <typename M>
using Moments = std::vector<std::vector<std::array<M, 2>>>;

// Every thread gets its own copy of the prototype for each view and split, so the callbacks add
// without locking.
template <typename M>
Moments<M> makeMoments(int threads, const M& prototype) {
  return Moments<M>(threads, std::vector<std::array<M, 2>>(kViews, {prototype, prototype}));
}

// Folds every thread's moments into thread 0's.
template <typename M>
void mergeMoments(Moments<M>& m) {
  // The result is read only from m[0]. The other threads' moments are folded in before thread 0's
  // are flushed.
  for (std::size_t t = 1; t < m.size(); ++t)
    for (int v = 0; v < kViews; ++v)
      for (int s = 0; s < 2; ++s) m[0][v][s].merge(m[t][v][s]);
  for (int v = 0; v < kViews; ++v)
    for (int s = 0; s < 2; ++s) m[0][v][s].flush();
}

// Per-landmark ridge solutions ((f + 1) x outputs each), with the one strength
// of `alphas` that does best on the tuning moments (`fallback` without any).
std::vector<Eigen::MatrixXd> solveLocal(const LocalMoments& fit, const LocalMoments& tune,
                                        const std::vector<double>& alphas, double fallback, double& chosen) {
  // Each landmark has its own moments and solution, with the bias row unpenalised (one free row).
  // The strength is scaled per landmark by its mean diagonal. A candidate's tuning loss is summed
  // over all landmarks, and a tie keeps the earlier candidate because the comparison is strict.
  const int n = fit.landmarks();
  std::vector<Eigen::MatrixXd> xx(n);
  for (int i = 0; i < n; ++i) xx[i] = fit.xx(i);
  chosen = fallback;
  if (tune.count() > 0) {
    double best = INFINITY;
    for (double a : alphas) {
      double loss = 0;
      for (int i = 0; i < n; ++i)
        loss += ridgeLoss(tune.xx(i), tune.xy(i), tune.yy(i), ridgeSolve(xx[i], fit.xy(i), a * meanDiagonal(xx[i]), 1));
      if (loss < best) {
        best = loss;
        chosen = a;
      }
    }
  }
  std::vector<Eigen::MatrixXd> w(n);
  for (int i = 0; i < n; ++i) w[i] = ridgeSolve(xx[i], fit.xy(i), chosen * meanDiagonal(xx[i]), 1);
  return w;
}

// The joint ridge solution pulled towards `prior`, strength chosen as above.
Eigen::MatrixXd solveJoint(const JointMoments& fit, const JointMoments& tune, const std::vector<double>& betas,
                           const Eigen::MatrixXd& prior, double fallback, double& chosen) {
  // As in solveLocal, but for one joint system. The prior enters as W0, so a large strength pulls
  // the solution towards the prior rather than towards zero.
  const double scale = meanDiagonal(fit.xx());
  chosen = fallback;
  if (tune.count() > 0) {
    double best = INFINITY;
    for (double b : betas) {
      const double loss = ridgeLoss(tune.xx(), tune.xy(), tune.yy(), ridgeSolve(fit.xx(), fit.xy(), b * scale, 1, prior));
      if (loss < best) {
        best = loss;
        chosen = b;
      }
    }
  }
  return ridgeSolve(fit.xx(), fit.xy(), chosen * scale, 1, prior);
}

// Outputs of the per-landmark regressors on one descriptor: out[i * k + c] for
// landmark i and output c of its (f + 1) x k solution (last row: the constant).
void localOutputs(const std::vector<Eigen::MatrixXd>& w, const float* descriptor, int f, float* out) {
  // Landmark i's block is the f floats starting at i * f in the descriptor. Its bias row is added
  // to each output, so these outputs already include the constants.
  for (std::size_t i = 0; i < w.size(); ++i) {
    Eigen::Map<const Eigen::VectorXf> block(descriptor + i * f, f);
    const int k = static_cast<int>(w[i].cols());
    for (int c = 0; c < k; ++c)
      out[i * k + c] = static_cast<float>(w[i].col(c).head(f).cast<float>().dot(block) + w[i](f, c));
  }
}

}  // namespace

// Each sample that `keep` accepts is normalised once in the warp of its first route. Every route
// then restarts from that same s0 and runs its own cascade for `stages` stages.
template <typename Keep, typename Body>
void Trainer::forEachRun(int stages, Keep&& keep, Body&& body) {
  parallelRange(static_cast<int>(samples_.size()), opt_.threads, [&](int t, int i) {
    const Sample& smp = samples_[i];
    if (!keep(smp)) return;
    const Photo& p = photos_[smp.photo];
    Worker& w = *workers_[t];
    const bool occluded = smp.occluder.kind != Occluder::kNone;
    // Occluded samples are trained on a copy of the photo with the occluder painted on. The photo
    // itself is left unchanged.
    const cv::Mat image = occluded ? paintOccluder(p.grey, smp.occluder, occluderSource(smp)) : p.grey;
    cv::Mat_<float> s0, transform;
    const int warp = smp.route[0].warp;
    if (!w.prepare(image, smp.start, shapeModel_[warp], warp, s0, transform)) return;
    // The truth is mapped into the normalised frame with the same transform as the start, so the
    // targets and errors below are in frame pixels.
    Run run{p, smp, 0, cv::Mat_<float>(), geo::transform2d(p.truth, transform), {}};
    run.covered = occluded ? coveredLandmarks(smp.occluder, occluderMask(smp.occluder, image.size()), p.truth)
                           : std::vector<unsigned char>(kN, 0);
    for (int r = 0; r < smp.routes; ++r) {
      run.view = smp.route[r].cascade;
      // A fresh copy of the frame start for each route, so a second route does not continue from
      // the first route's result.
      run.shape = s0.clone();
      w.run(run.view, stages, run.shape);
      w.engine->feature.extract(w.descriptor, run.shape);
      // A descriptor of unexpected length is skipped rather than read past its end.
      if (w.descriptor.rows != kN * w.engine->feature.blockLength()) continue;
      body(t, w, run);
    }
  });
}

// Returns the grey image of the photo named by the occluder's source. An index out of range or
// equal to the sample's own photo gives a static empty Mat, which stays valid after the return.
const cv::Mat& Trainer::occluderSource(const Sample& s) const {
  static const cv::Mat none;
  const int k = s.occluder.source;
  return k >= 0 && k < static_cast<int>(photos_.size()) && k != s.photo ? photos_[k].grey : none;
}

// One regression stage for all three views: per-landmark ridge regressors from
// the landmark's descriptor block to its displacement in the stage frame, then
// the mixing matrix by ridge on [local predictions; shape - reference; 1].
void Trainer::trainStage(int k, double& tuneBefore, double& tuneAfter) {
  // Refreshes the workers so that pass A runs the k stages already in cascade_.
  syncWorkers();
  const int T = opt_.threads;
  const int f = workers_[0]->engine->feature.blockLength();
  const bool occludedToo = opt_.occludedInCascades;
  // Only detection and tracking starts train the cascades. Far and background starts never do, and
  // occluded ones only with occludedInCascades.
  auto regressionStart = [occludedToo](const Sample& s) {
    return (s.kind == kDetectionStart || s.kind == kTrackingStart) &&
           (occludedToo || s.occluder.kind == Occluder::kNone);
  };
  // The displacement to the truth in the stage's own frame (the stage aligns
  // the shape to its reference before every increment).
  auto stageFrame = [this](const Run& r, cv::Mat_<float>& aligned, cv::Mat_<float>& delta) {
    // The current shape is aligned to the view's reference, and both it and the truth are
    // expressed in that frame. delta is then the truth minus the aligned shape, which is what the
    // stage must predict.
    const cv::Mat_<float> m = geo::alignPoints2d(r.shape, reference_[r.view]);
    aligned = geo::transform2d(r.shape, m);
    delta = geo::transform2d(r.truth, m) - aligned;
  };

  // Pass A: moments of the local regressors.
  Moments<LocalMoments> local = makeMoments(T, LocalMoments(kN, f, 2));
  // Slot 2 * view + tune separates the fitting and tuning errors of each view.
  std::vector<std::vector<double>> errSum(T, std::vector<double>(2 * kViews, 0.0));
  std::vector<std::vector<long>> errCount(T, std::vector<long>(2 * kViews, 0));
  const double t0 = elapsed();
  forEachRun(k, regressionStart, [&](int t, Worker& w, const Run& r) {
    cv::Mat_<float> aligned, delta;
    stageFrame(r, aligned, delta);
    local[t][r.view][r.photo.tune].add(w.descriptor.ptr<float>(0), delta.ptr<float>(0));
    const double e = normalisedError(r.shape, r.truth);
    if (std::isfinite(e)) {
      errSum[t][2 * r.view + r.photo.tune] += e;
      ++errCount[t][2 * r.view + r.photo.tune];
    }
  });
  mergeMoments(local);
  for (int t = 1; t < T; ++t)
    for (int j = 0; j < 2 * kViews; ++j) {
      errSum[0][j] += errSum[t][j];
      errCount[0][j] += errCount[t][j];
    }
  std::printf("  stage %d pass 1 (%.0f s): error before the stage, fit/tune:", k, elapsed() - t0);
  for (int v = 0; v < kViews; ++v)
    std::printf(" %s %.4f/%.4f", viewName(v), errSum[0][2 * v] / std::max(1L, errCount[0][2 * v]),
                errSum[0][2 * v + 1] / std::max(1L, errCount[0][2 * v + 1]));
  std::printf("\n");

  std::vector<Eigen::MatrixXd> W[kViews];
  for (int v = 0; v < kViews; ++v) {
    double alpha = 0;
    // The local strength is chosen per view from the listed values, with 0.03 used when there are
    // no tuning runs.
    W[v] = solveLocal(local[0][v][0], local[0][v][1], {3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0, 3.0}, 0.03, alpha);
    std::printf("    %s: %ld runs, local ridge %.0e\n", viewName(v), local[0][v][0].count(), alpha);
  }
  local.clear();

  // Pass B: moments of the mixing matrix.
  const int z = 2 * kRows + 1;
  Moments<JointMoments> joint = makeMoments(T, JointMoments(z, kRows));
  struct TuneRecord {
    int view;
    SampleKind kind;
    // Tuning runs keep their inputs, target and aligned shape, so the new stage's gain can be
    // measured later without running the engine again.
    std::vector<float> x, y, shape;
  };
  std::vector<std::vector<TuneRecord>> records(T);
  const double t1 = elapsed();
  forEachRun(k, regressionStart, [&](int t, Worker& w, const Run& r) {
    cv::Mat_<float> sr, delta;
    stageFrame(r, sr, delta);
    std::vector<float> x(z);
    localOutputs(W[r.view], w.descriptor.ptr<float>(0), f, x.data());
    for (int j = 0; j < kRows; ++j) x[kRows + j] = sr(j) - reference_[r.view](j);
    x[z - 1] = 1.f;
    joint[t][r.view][r.photo.tune].add(x.data(), delta.ptr<float>(0));
    if (r.photo.tune)
      records[t].push_back({r.view, r.sample.kind, x, std::vector<float>(delta.begin(), delta.end()),
                            std::vector<float>(sr.begin(), sr.end())});
  });
  mergeMoments(joint);
  std::printf("  stage %d pass 2 (%.0f s)\n", k, elapsed() - t1);

  Eigen::MatrixXd prior = Eigen::MatrixXd::Zero(z, kRows);
  // The prior is identity on the local predictions and zero on the shape terms and the bias. With
  // a strong ridge, the stage simply applies each landmark's own prediction.
  prior.topRows(kRows).setIdentity();
  double gainBefore = 0, gainAfter = 0;
  long gainCount = 0;
  for (int v = 0; v < kViews; ++v) {
    double bestBeta = 0;
    const Eigen::MatrixXd wm = solveJoint(joint[0][v][0], joint[0][v][1], {1e-4, 1e-3, 1e-2, 0.1, 1.0}, prior, 1e-2, bestBeta);
    // Transposed so that each row gives one output coordinate, as stored in mixMatrix.
    const Eigen::MatrixXf mix = wm.transpose().cast<float>();  // 2n x (4n + 1)

    LinearShapeRegressor stage;
    stage.referenceShape = reference_[v].clone();
    stage.mixMatrix.create(kRows, z);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < z; ++c) stage.mixMatrix(r, c) = mix(r, c);
    stage.featureMatrix.create(kRows, f);
    stage.offset.create(kRows, 1);
    for (int i = 0; i < kN; ++i)
      for (int c = 0; c < 2; ++c) {
        // Rows 2i and 2i + 1 of featureMatrix and offset hold landmark i's weights and bias for x
        // and y, taken from its (f + 1) x 2 local solution.
        for (int j = 0; j < f; ++j) stage.featureMatrix(2 * i + c, j) = static_cast<float>(W[v][i](j, c));
        stage.offset(2 * i + c) = static_cast<float>(W[v][i](f, c));
      }
    stage.refreshCopies();
    // The stage is appended now, so the next call's pass A runs it.
    cascade_[v].push_back(stage);

    // Gain of this stage on the tuning photos, in the stage frame (the error
    // ratio does not depend on the frame).
    double before = 0, after = 0, kindBefore[2] = {0, 0}, kindAfter[2] = {0, 0};
    long n = 0, kindCount[2] = {0, 0};
    for (const auto& list : records)
      for (const auto& rec : list) {
        if (rec.view != v) continue;
        Eigen::Map<const Eigen::VectorXf> x(rec.x.data(), z);
        const Eigen::VectorXf step = mix * x;
        cv::Mat_<float> sr(kRows, 1), truth(kRows, 1), moved(kRows, 1);
        for (int j = 0; j < kRows; ++j) {
          sr(j) = rec.shape[j];
          // The truth is rebuilt as the aligned shape plus the stored delta, and the moved shape
          // is the aligned shape plus the mix's step.
          truth(j) = rec.shape[j] + rec.y[j];
          moved(j) = rec.shape[j] + step(j);
        }
        const double eb = normalisedError(sr, truth), ea = normalisedError(moved, truth);
        if (!std::isfinite(eb) || !std::isfinite(ea)) continue;
        before += eb;
        after += ea;
        ++n;
        // Every kind other than detection counts as tracking here, because only the two regression
        // kinds reach this pass.
        const int kd = rec.kind == kDetectionStart ? 0 : 1;
        kindBefore[kd] += eb;
        kindAfter[kd] += ea;
        ++kindCount[kd];
      }
    gainBefore += before;
    gainAfter += after;
    gainCount += n;
    std::printf("    %s: mix ridge %.0e, tuning error %.4f -> %.4f (%ld runs; detection starts %.4f -> %.4f, "
                "tracking starts %.4f -> %.4f)\n",
                viewName(v), bestBeta, before / std::max(1L, n), after / std::max(1L, n), n,
                kindBefore[0] / std::max(1L, kindCount[0]), kindAfter[0] / std::max(1L, kindCount[0]),
                kindBefore[1] / std::max(1L, kindCount[1]), kindAfter[1] / std::max(1L, kindCount[1]));
  }
  // The returned errors are pooled over all views and weighted by run count.
  tuneBefore = gainBefore / std::max(1L, gainCount);
  tuneAfter = gainAfter / std::max(1L, gainCount);
}

void Trainer::trainCascades() {
  for (int k = 0; k < opt_.maxStages; ++k) {
    const double t0 = elapsed();
    double before = 0, after = 0;
    trainStage(k, before, after);
    // The gain is relative. For example, 0.040 -> 0.036 gives 10 %. The floor avoids dividing by
    // zero when the error before is zero.
    const double gain = (before - after) / std::max(before, 1e-9);
    std::printf("stage %d done in %.0f s: tuning error %.4f -> %.4f (gain %.1f %%), %.1f min elapsed\n", k,
                elapsed() - t0, before, after, 100 * gain, elapsed() / 60);
    std::fflush(stdout);
    const double perStage = elapsed() - t0;
    // Past minStages, a stage below stageGainStop is removed from every view and training stops.
    // For example, with minStages 2, a weak third stage (k = 2) is dropped.
    if (k + 1 > opt_.minStages && gain < opt_.stageGainStop) {
      // Not worth its time per frame: drop it and stop.
      for (auto& c : cascade_) c.pop_back();
      std::printf("dropping stage %d (gain below %.1f %%)\n", k, 100 * opt_.stageGainStop);
      break;
    }
    // Only reachable when k + 1 equals minStages: that weak stage is kept because the minimum
    // requires it, and training stops.
    if (k + 1 >= opt_.minStages && gain < opt_.stageGainStop) break;
    // Stops when another 2.5 times this stage's duration would exceed the time budget.
    if (k + 1 >= opt_.minStages && elapsed() + 2.5 * perStage > opt_.timeBudgetSeconds) {
      std::printf("stopping for the time budget\n");
      break;
    }
  }
}

bool Trainer::takeCascades(const std::string& modelPath) {
  FaceTracker earlier;
  // A model that fails to load leaves cascade_ unchanged.
  if (earlier.load(modelPath.c_str()) != 0) return false;
  const std::vector<LinearShapeRegressor>* from[kViews] = {&earlier.model().frontalRegressors,
                                                           &earlier.model().positiveYawRegressors,
                                                           &earlier.model().negativeYawRegressors};
  // Every view is checked before anything is cleared, so a rejected model leaves cascade_ as it
  // was. A stage is rejected when its reference differs from this trainer's reference by more than
  // 1e-3 in any coordinate, because stages work in their reference's frame.
  for (int v = 0; v < kViews; ++v) {
    if (from[v]->empty()) return false;
    for (const auto& s : *from[v])
      if (s.referenceShape.rows != kRows || cv::norm(s.referenceShape, reference_[v], cv::NORM_INF) > 1e-3) return false;
  }
  for (int v = 0; v < kViews; ++v) {
    cascade_[v].clear();
    for (const auto& s : *from[v]) cascade_[v].push_back(cloneStage(s));
  }
  std::printf("  took %zu stages per view from %s\n", cascade_[kFrontal].size(), modelPath.c_str());
  return true;
}

// Target of each landmark of one run: high where the face is fitted and the
// landmark is visible and near its truth, low where the whole fit is wrong,
// the landmark is covered or far from its truth.
std::vector<float> Trainer::landmarkTargets(const Run& r) const {
  std::vector<float> y(kN, 0.f);
  // Background runs teach zero confidence for every landmark.
  if (r.sample.kind == kBackground) return y;
  const float face = targetFor(normalisedError(r.shape, r.truth), opt_.goodError, opt_.badError);
  const std::vector<double> own = landmarkErrors(r.shape, r.truth);
  for (int i = 0; i < kN; ++i) {
    const float mine = r.covered[i] ? opt_.coveredTarget : targetFor(own[i], opt_.goodLandmarkError, opt_.badLandmarkError);
    // The lower of the face target and the landmark target is kept. For example, a face target of
    // 0.8 and a landmark target of 0.4 give 0.4, so a good landmark on a bad fit still gets a low
    // target.
    y[i] = std::min(face, mine);
  }
  return y;
}

// Per-landmark confidence: ridge regressors from each landmark's descriptor
// block to its own target, then a ridge mixing of the local scores pulled
// towards keeping each landmark's own score.
void Trainer::trainClassifiers() {
  syncWorkers();
  const int T = opt_.threads;
  const int f = workers_[0]->engine->feature.blockLength();
  // Runs go through the whole cascade. The frontal length is used for every view, and Worker::run
  // caps it at each view's own length.
  const int stages = static_cast<int>(cascade_[kFrontal].size());
  // Every sample kind trains the classifiers, including far, background and occluded ones, so that
  // low confidence can be learned.
  auto all = [](const Sample&) { return true; };

  // One output per landmark: its own target.
  Moments<LocalMoments> local = makeMoments(T, LocalMoments(kN, f, 1));
  const double t0 = elapsed();
  forEachRun(stages, all, [&](int t, Worker& w, const Run& r) {
    const std::vector<float> y = landmarkTargets(r);
    local[t][r.view][r.photo.tune].add(w.descriptor.ptr<float>(0), y.data());
  });
  mergeMoments(local);
  std::printf("  classifier pass 1 (%.0f s)\n", elapsed() - t0);

  std::vector<Eigen::MatrixXd> W[kViews];
  for (int v = 0; v < kViews; ++v) {
    double alpha = 0;
    W[v] = solveLocal(local[0][v][0], local[0][v][1], {1e-3, 1e-2, 0.1, 1.0}, 0.01, alpha);
    std::printf("    %s classifier: %ld runs, local ridge %.0e\n", viewName(v), local[0][v][0].count(), alpha);
  }
  local.clear();

  // Pass 2: mixing of the local scores.
  const int z = kN + 1;
  Moments<JointMoments> joint = makeMoments(T, JointMoments(z, kN));
  struct TuneRecord {
    int view;
    SampleKind kind;
    bool occluded;
    double error;
    std::vector<float> x;
    std::vector<unsigned char> covered;
  };
  std::vector<std::vector<TuneRecord>> records(T);
  const double t1 = elapsed();
  forEachRun(stages, all, [&](int t, Worker& w, const Run& r) {
    std::vector<float> x(z);
    localOutputs(W[r.view], w.descriptor.ptr<float>(0), f, x.data());
    x[kN] = 1.f;
    const std::vector<float> y = landmarkTargets(r);
    joint[t][r.view][r.photo.tune].add(x.data(), y.data());
    if (r.photo.tune) {
      const double e = r.sample.kind == kBackground ? INFINITY : normalisedError(r.shape, r.truth);
      records[t].push_back({r.view, r.sample.kind, r.sample.occluder.kind != Occluder::kNone, e, x, r.covered});
    }
  });
  mergeMoments(joint);
  std::printf("  classifier pass 2 (%.0f s)\n", elapsed() - t1);

  Eigen::MatrixXd prior = Eigen::MatrixXd::Zero(z, kN);
  // The prior keeps each landmark's own local score with weight 1, and the other scores and the
  // constant with weight 0.
  prior.topRows(kN).setIdentity();
  for (int v = 0; v < kViews; ++v) {
    double bestBeta = 0;
    const Eigen::MatrixXd wm =
        solveJoint(joint[0][v][0], joint[0][v][1], {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.1, 1.0}, prior, 1e-2, bestBeta);
    // scores = A (local + b) + c with local = F d: the engine's mix is A and its offset A b + c.
    const Eigen::MatrixXd a = wm.topRows(kN).transpose();
    LinearShapeClassifier& c = classifier_[v];
    c.referenceShape = reference_[v].clone();
    c.mixMatrix.create(kN, kN);
    c.featureMatrix.create(kN, f);
    c.offset.create(kN, 1);
    Eigen::VectorXd localBias(kN);
    for (int i = 0; i < kN; ++i) localBias(i) = W[v][i](f, 0);
    // This folds the local biases into one offset. For example, with a single landmark, A = 0.9, b
    // = 0.2 and c = 0.05, the offset is 0.9 x 0.2 + 0.05 = 0.23.
    const Eigen::VectorXd offset = a * localBias + wm.row(kN).transpose();
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) c.mixMatrix(i, j) = static_cast<float>(a(i, j));
      for (int j = 0; j < f; ++j) c.featureMatrix(i, j) = static_cast<float>(W[v][i](j, 0));
      c.offset(i) = static_cast<float>(offset(i));
    }

    // Tuning check of the loss decision (mean clamped confidence against 0.3)
    // and of how well a landmark's confidence tells covered from visible.
    enum { kGood, kBad, kBackgroundRun, kBetween, kOccludedGood, kGroups };
    long count[kGroups] = {0}, crossing[kGroups] = {0};
    double sum[kGroups] = {0};
    std::vector<double> coveredScores, visibleScores;
    for (const auto& list : records)
      for (const auto& rec : list) {
        if (rec.view != v) continue;
        Eigen::Map<const Eigen::VectorXf> x(rec.x.data(), z);
        // The stored inputs include the local biases, so wm applied to them gives the same scores
        // as the engine's A(F d) + A b + c.
        const Eigen::VectorXd scores = wm.transpose() * x.cast<double>();
        double mean = 0;
        for (int i = 0; i < kN; ++i) mean += std::clamp(scores(i), 0.0, 1.0);
        mean /= kN;
        // Good fits are non-background runs with error below 0.08. The bad group takes any error
        // not below badError, including NaN and infinity.
        const bool good = rec.kind != kBackground && rec.error < 0.08;
        int g = rec.kind == kBackground ? kBackgroundRun : !(rec.error < opt_.badError) ? kBad : good ? kGood : kBetween;
        if (good && rec.occluded) g = kOccludedGood;
        ++count[g];
        sum[g] += mean;
        // For good groups, a mean confidence below 0.3 counts as a miss. For the other groups, one
        // at or above 0.3 counts as a miss.
        crossing[g] += (g == kGood || g == kOccludedGood) ? mean < 0.3 : mean >= 0.3;
        if (good && rec.occluded)
          for (int i = 0; i < kN; ++i)
            (rec.covered[i] ? coveredScores : visibleScores).push_back(1.0 - std::clamp(scores(i), 0.0, 1.0));
      }
    auto share = [&](int g) { return 100.0 * crossing[g] / std::max(1L, count[g]); };
    auto mean = [&](int g) { return sum[g] / std::max(1L, count[g]); };
    std::printf("    %s classifier: mix ridge %.0e; tuning mean confidence: good fits (error < 0.08) %ld, %.3f "
                "(%.1f %% below 0.3); occluded good fits %ld, %.3f (%.1f %% below 0.3); error >= %.2f %ld, %.3f "
                "(%.1f %% at or above 0.3); background %ld, %.3f (%.1f %% at or above 0.3); in between %ld, %.3f; "
                "covered-landmark AUC %.3f\n",
                viewName(v), bestBeta, count[kGood], mean(kGood), share(kGood), count[kOccludedGood],
                mean(kOccludedGood), share(kOccludedGood), opt_.badError, count[kBad], mean(kBad), share(kBad),
                count[kBackgroundRun], mean(kBackgroundRun), share(kBackgroundRun), count[kBetween], mean(kBetween),
                rocAuc(coveredScores, visibleScores));
  }
}

// The rigid reference face: the pose predictor's built-in face made symmetric,
// then turned about its x axis until the near-frontal training faces read a
// mean pitch of zero (their mean yaw and roll are zero already, since every
// photo is also used mirrored). Every yaw the trainer uses from here on is
// measured against it, as the engine will measure it.
void Trainer::buildReference3D() {
  const FacePosePredictor builtIn;
  // The built-in shape stores all x, then all y, then all z. The loop below interleaves them per
  // point as (x, y, z), the layout used by reference3D_ and build3D.
  const cv::Mat_<float>& planar = builtIn.referenceShape;  // x..., y..., z...
  const int n = planar.rows / 3;
  cv::Mat_<float> face(3 * n, 1);
  for (int i = 0; i < n; ++i) {
    face(3 * i) = planar(i);
    face(3 * i + 1) = planar(n + i);
    face(3 * i + 2) = planar(2 * n + i);
  }
  // Only fitting photos whose pose has six values and whose yaw is within levelYaw degrees are
  // averaged. headAngles gives radians, and the means are converted to degrees. An empty reference
  // uses the predictor's built-in face. The count of photos used is returned.
  auto meanAngles = [this](const cv::Mat_<float>& reference, double& pitch, double& yaw, double& roll) {
    FacePosePredictor predictor;
    if (!reference.empty()) predictor.setShape(reference);
    pitch = yaw = roll = 0;
    long count = 0;
    for (const auto& p : photos_) {
      if (p.tune) continue;
      const cv::Mat_<float> pose = predictor.calcPose(p.truth);
      if (pose.total() != 6) continue;
      float a = 0, b = 0, c = 0;
      FaceTracker::headAngles(pose, a, b, c);
      if (std::abs(b) > opt_.levelYaw * CV_PI / 180) continue;
      pitch += a;
      yaw += b;
      roll += c;
      ++count;
    }
    const double k = 180.0 / CV_PI / std::max(1L, count);
    pitch *= k;
    yaw *= k;
    roll *= k;
    return count;
  };
  double pitch = 0, yaw = 0, roll = 0;
  meanAngles(cv::Mat_<float>(), pitch, yaw, roll);
  std::printf("  built-in reference face: near-frontal photos read mean pitch %.2f, yaw %.2f, roll %.2f degrees\n",
              pitch, yaw, roll);
  cv::Mat_<float> reference = symmetricReference(face);
  long count = 0;
  // Up to four rounds turn the face about x by the measured mean pitch. Measuring again after each
  // turn corrects what one turn leaves, and the loop stops once the pitch is below 0.01 degree.
  for (int round = 0; round < 4; ++round) {
    count = meanAngles(reference, pitch, yaw, roll);
    if (std::abs(pitch) < 0.01) break;
    reference = turnedAboutX(reference, pitch * CV_PI / 180);
  }
  count = meanAngles(reference, pitch, yaw, roll);
  std::printf("  symmetric levelled reference face: %ld near-frontal photos read mean pitch %.2f, yaw %.2f, roll %.2f "
              "degrees\n",
              count, pitch, yaw, roll);
  reference3D_.mean = reference;
  // Every photo's yaw, tuning photos included, is replaced by its yaw against the levelled
  // reference. The shape model view sets and the sample routes read these yaws.
  parallelRange(static_cast<int>(photos_.size()), opt_.threads,
                [&](int, int i) { photos_[i].yaw = yawOf(photos_[i].truth, reference); });
}

// 3D section. The deformable model of the fitted landmarks is learned from
// near-frontal 2D truths: each is brought into the model frame by its pose
// (back-projection with the reference's depth), its x/y difference from the
// reference is a deformation sample (z left unchanged), and the leading
// principal components become modes with their standard deviations as modeScale.
void Trainer::build3D() {
  FacePosePredictor predictor;
  const cv::Mat_<float> reference = reference3D_.mean;
  predictor.setShape(reference);
  const int n = reference.rows / 3;
  // Only the fitted landmarks, a contiguous range starting at `first`, enter the model. A
  // deformation holds 3 values per point.
  const int first = layout::kFitted3D.first, m = layout::kFitted3D.count, d = 3 * m;
  std::vector<Eigen::VectorXd> deformations;
  for (const auto& p : photos_) {
    // Fitting photos within 20 degrees of yaw are used.
    if (p.tune || std::abs(p.yaw) > 20) continue;
    const cv::Mat_<float> pose = predictor.calcPose(p.truth);
    // Poses without six values, or whose sixth value is not positive (NaN included), are skipped,
    // and so are poses readPose rejects.
    if (pose.total() != 6 || !(pose(5) > 0)) continue;
    PoseTerms terms;
    if (!readPose(pose, terms)) continue;
    Eigen::VectorXd def(d);
    for (int j = 0; j < m; ++j) {
      const int i = first + j;
      const float* X = reference.ptr<float>(3 * i);
      float lifted[3];
      // The 2D truth point is lifted into the model frame using the reference point X for depth.
      // Its x and y offsets from X form the sample, and z is kept at 0.
      backProject(terms, p.truth(2 * i), p.truth(2 * i + 1), X, lifted);
      def(3 * j) = lifted[0] - X[0];
      def(3 * j + 1) = lifted[1] - X[1];
      def(3 * j + 2) = 0.0;
    }
    deformations.push_back(def);
  }
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(d);
  for (const auto& x : deformations) mean += x;
  // With no usable photos, the mean and covariance stay zero rather than dividing by zero.
  mean /= std::max<std::size_t>(1, deformations.size());
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(d, d);
  for (const auto& x : deformations) cov.selfadjointView<Eigen::Lower>().rankUpdate(x - mean);
  cov = Eigen::MatrixXd(cov.selfadjointView<Eigen::Lower>()) / std::max<std::size_t>(1, deformations.size());
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
  // The mode count is fixed at 10 and needs at least 10 deformation values. Unlike the 2D models,
  // modeScale is one standard deviation.
  const int modes = 10;
  const Eigen::VectorXd values = eig.eigenvalues().reverse();
  const Eigen::MatrixXd vectors = eig.eigenvectors().rowwise().reverse();

  deformation3D_.mean.create(d, 1);
  deformation3D_.basis.create(d, modes);
  deformation3D_.modeScale.create(modes, 1);
  // In the full reference model, only the fitted landmarks' rows get the modes, and every other
  // point's rows stay zero.
  reference3D_.basis = cv::Mat_<float>::zeros(3 * n, modes);
  reference3D_.modeScale.create(modes, 1);
  for (int r = 0; r < d; ++r) {
    // The deformation model's mean is the reference's fitted points plus the mean deformation.
    // reference3D_.mean keeps the undeformed reference.
    deformation3D_.mean(r) = static_cast<float>(reference(3 * first + r) + mean(r));
    for (int c = 0; c < modes; ++c) {
      deformation3D_.basis(r, c) = static_cast<float>(vectors(r, c));
      reference3D_.basis(3 * first + r, c) = static_cast<float>(vectors(r, c));
    }
  }
  for (int c = 0; c < modes; ++c) {
    deformation3D_.modeScale(c) = static_cast<float>(std::sqrt(std::max(values(c), 0.0)));
    reference3D_.modeScale(c) = deformation3D_.modeScale(c);
  }
  std::printf("  3D: %zu near-frontal shapes, %d modes, standard deviations %.3f .. %.3f model units, "
              "mean deformation %.3f units RMS\n",
              deformations.size(), modes, deformation3D_.modeScale(0), deformation3D_.modeScale(modes - 1),
              std::sqrt(mean.squaredNorm() / m));
}

std::unique_ptr<FaceTracker> Trainer::assemble() const {
  // The cascades and classifiers are cloned so that the tracker shares no buffers with the
  // trainer.
  auto ft = std::make_unique<FaceTracker>();
  FaceModel& m = ft->editModel();
  for (const auto& s : cascade_[kFrontal]) m.frontalRegressors.push_back(cloneStage(s));
  for (const auto& s : cascade_[kPositive]) m.positiveYawRegressors.push_back(cloneStage(s));
  for (const auto& s : cascade_[kNegative]) m.negativeYawRegressors.push_back(cloneStage(s));
  m.frontalClassifier = cloneClassifier(classifier_[kFrontal]);
  m.positiveYawClassifier = cloneClassifier(classifier_[kPositive]);
  m.negativeYawClassifier = cloneClassifier(classifier_[kNegative]);
  m.frontalShapeModel = shapeModel_[kFrontal];
  m.positiveYawShapeModel = shapeModel_[kPositive];
  m.negativeYawShapeModel = shapeModel_[kNegative];
  m.featureParameters = FeatParameters();
  m.hasFeatureParameters = true;
  // The 3D models are attached only when build3D has filled deformation3D_.
  if (!deformation3D_.empty()) {
    m.referenceModel3D = reference3D_;
    m.deformationModel3D = deformation3D_;
    m.hasModel3D = true;
    m.shape3DIndices.create(layout::kFitted3D.count, 1);
    for (int j = 0; j < layout::kFitted3D.count; ++j) m.shape3DIndices(j) = layout::kFitted3D.first + j;
  }
  m.firstEyeIndices.create(layout::kFirstEye.count, 1);
  m.secondEyeIndices.create(layout::kSecondEye.count, 1);
  for (int i = 0; i < layout::kFirstEye.count; ++i) m.firstEyeIndices(i) = layout::kFirstEye.first + i;
  for (int i = 0; i < layout::kSecondEye.count; ++i) m.secondEyeIndices(i) = layout::kSecondEye.first + i;
  // Every frontal stage uses reference_[kFrontal], so the first stage's reference serves as the
  // initial shape. Without frontal stages, initialShape is not set.
  if (!m.frontalRegressors.empty()) m.initialShape = m.frontalRegressors[0].referenceShape.clone();
  return ft;
}

}  // namespace train
}  // namespace zeq

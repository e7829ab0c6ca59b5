/*
 * Evaluates the face tracker on annotated still photos, each an image with a `.pts` file beside
 * it. For every photo the code runs the detector and keeps the box that best matches the
 * annotation. If the default search misses and the extended search is enabled, it repeats the
 * search frame by frame. It then places the tracker and runs `opt.updates` updates, recording into
 * one `Result` per photo: errors normalised by the interocular distance, confidences, timings,
 * head angles, per-region errors, expression coefficients and eye-centre errors. With
 * `opt.extras`, the same tracker is also run on occluded copies and on the mirror image before the
 * main run. One `Tracker` is reused for every photo and every variant, so each run begins with
 * `startOn`. After the loop, the results go to an optional CSV and to printed summaries by yaw
 * band, search look, region, occlusion, expressions, eyes, groups and timing.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../zeq-train/IrisLabels.h"
#include "../zeq-train/Landmarks.h"
#include "../zeq-train/Occluder.h"
#include "Eval.h"
#include "engine/detection/FaceDetector.h"
#include "engine/expression/ExpressionEstimator.h"
#include "engine/pose/FacePosePredictor.h"
#include "engine/tracking/EyeCentres.h"
#include "tracker/FaceSessions.h"
#include "tracker/Tracker.h"

namespace zeq {
namespace eval {

namespace fs = std::filesystem;
using namespace zeq::train;

namespace {

// Face regions of the 66-point layout, for the per-region error.
struct Region {
  // Label printed in the per-region summary line.
  const char* name;
  // Up to two landmark spans per region; regions made of one span fill the second slot with `{0,
  // 0}`.
  layout::Span spans[2];
};
// The order here is the order of `Result::regionError` and of the names in the per-region summary,
// so both must change together.
const Region kRegions[5] = {{"contour", {layout::kContour, {0, 0}}},
                            {"brows", {layout::kBrows, {0, 0}}},
                            {"nose", {layout::kNoseBridge, layout::kLowerNose}},
                            {"eyes", {layout::kFirstEye, layout::kSecondEye}},
                            {"mouth", {layout::kOuterLips, layout::kInnerLips}}};

// Mean landmark distance over one region divided by the interocular distance.
double regionError(const cv::Mat_<float>& shape, const cv::Mat_<float>& truth, const Region& region) {
  // Shapes are flat columns with x at 2i and y at 2i+1. The loop header counts one per landmark
  // over both spans. Example: 12 px summed over 6 landmarks with an interocular distance of 60 px
  // gives 2 / 60 ≈ 0.033.
  double sum = 0;
  int count = 0;
  for (const layout::Span& span : region.spans) {
    for (int i = span.first; i < span.end(); ++i, ++count)
      sum += std::hypot(double(shape(2 * i)) - truth(2 * i), double(shape(2 * i + 1)) - truth(2 * i + 1));
  }
  // The interocular distance is taken from the truth, not the fit. NaN comes back for an empty
  // region or a non-positive distance, and the per-region summary drops such values with
  // `isfinite`.
  const double d = interocular(truth);
  return count > 0 && d > 0 ? sum / count / d : NAN;
}

// One record per photo that loaded with a usable annotation. NaN defaults mark figures that were
// not measured, which is why the summaries filter with `isfinite`.
struct Result {
  std::string name;
  // Yaw in degrees from the pose of the annotated landmarks; 0 when the pose does not have six
  // values.
  float yaw = 0;
  bool detected = false;
  bool newlyFound = false;     // missed by the default search, found by the extended one
  int framesToFind = 0;        // searching frames the extended search took
  int look = 0;                // what found it: 0 upright, 1 rolled, 2 turned
  // Number of boxes from the default detector on this photo.
  int boxes = 0;
  cv::Rect box;
  bool firstMatches = false;   // the detector's first box (the one the plug-in takes) is the face
  // `error0` is the error right after placement, before any update. `error1` is the error after
  // the first update, and `error3` after the last of `opt.updates` updates, whatever that count
  // is.
  double error0 = NAN, error1 = NAN, error3 = NAN;
  // Error of the last update per face region (contour, brows, nose, eyes, mouth).
  std::array<double, 5> regionError{NAN, NAN, NAN, NAN, NAN};
  // Mean landmark confidence after the first and after the last update.
  double confidence1 = NAN, confidence3 = NAN;
  // `ms1` times the first update; `msLater` is the mean time of the remaining updates.
  double ms1 = 0, msLater = 0;
  // Head angles in degrees after the last update; the in-image angle of the
  // truth's outer-eye-corner line (y down, so clockwise on screen is positive).
  double pitch = NAN, yawDeg = NAN, roll = NAN, eyeLine = NAN;
  // Set only when the mirrored photo yielded a box matching the mirrored annotation and tracking
  // on it left a shape; the mirror angles are in degrees.
  bool mirrorTracked = false;
  double mirrorPitch = NAN, mirrorYaw = NAN, mirrorRoll = NAN;
  // Per-landmark confidences of the covered and the visible landmarks, for the
  // flat third-of-the-face patch and for the trainer's mix of occluders.
  std::vector<double> patchCovered, patchVisible, mixCovered, mixVisible;
  // Lower half covered: mean confidence and error of the upper-half landmarks.
  double lowerHalfConfidence = NAN, lowerHalfUpperError = NAN;
  // Expression coefficients of the tracked face, of the annotation (the same
  // function on the annotated landmarks) and of the tracked mirror image.
  bool hasExpressions = false, hasMirrorExpressions = false;
  ExpressionEstimator::Values expressions{}, truthExpressions{}, mirrorExpressions{};
  ExpressionEstimator::Measures truthMeasures{};
  // Eyes after the last update, against the iris labels (eye widths of the
  // truth): the contour centres of the tracked shape, and the engine's eye
  // points (absent beyond its yaw limit). Horizontal offsets from the contour
  // centres of the engine's points and of the labels.
  bool labelled = false, hasEyes = false;
  double contourError[2] = {NAN, NAN}, eyeError[2] = {NAN, NAN};
  double eyeOffset[2] = {NAN, NAN}, labelOffset[2] = {NAN, NAN};
};

// The eye figures of one tracked photo.
void measureEyes(const FaceTracker& e, const cv::Mat_<float>& truth, const IrisLabel& label, Result& r) {
  // The truth's contour centres are computed with empty index matrices, unlike the tracked shape,
  // which passes the model's eye indices.
  cv::Point2f contour[2], truthContour[2];
  // On an empty shape or a failed centre computation the photo keeps `labelled == false` and is
  // left out of the eye summary entirely.
  if (e.shape.empty() ||
      !eyeCentres(e.shape, e.model().firstEyeIndices, e.model().secondEyeIndices, contour[0], contour[1]) ||
      !eyeCentres(truth, cv::Mat_<int>(), cv::Mat_<int>(), truthContour[0], truthContour[1]))
    return;
  r.labelled = true;
  // The engine's points count only when there are exactly two of them; otherwise only the contour
  // figures are filled.
  r.hasEyes = e.eyePoints.size() == 2;
  for (int k = 0; k < 2; ++k) {
    // Errors are divided by the width of that eye in the truth. For example, a centre 3 px from
    // the label on a 30 px wide eye scores 0.1.
    const double w = eyeWidth(truth, k);
    r.contourError[k] = cv::norm(contour[k] - label.centre[k]) / w;
    r.labelOffset[k] = horizontalOffset(truth, k, label.centre[k], truthContour[k]);
    // Without engine points, `eyeError` and `eyeOffset` stay NaN while the contour error and the
    // label offset are still set.
    if (!r.hasEyes) continue;
    r.eyeError[k] = cv::norm(e.eyePoints[k] - label.centre[k]) / w;
    r.eyeOffset[k] = horizontalOffset(e.shape, k, e.eyePoints[k], contour[k]);
  }
}

// Coefficients of head-frame landmarks against the population neutral face.
bool expressionsOf(const cv::Mat_<float>& face3D, const ExpressionEstimator::Measures& neutral,
                   ExpressionEstimator::Values& out, ExpressionEstimator::Measures* measures = nullptr) {
  ExpressionEstimator::Measures m;
  // Returns false, leaving `out` untouched, when there are no head-frame landmarks or the
  // measuring fails.
  if (face3D.empty() || !ExpressionEstimator::measure(face3D, m)) return false;
  out = ExpressionEstimator::coefficients(m, neutral);
  // The raw measures are kept only for the annotation, where they feed the median neutral printed
  // by `summariseExpressions`.
  if (measures) *measures = m;
  return true;
}

// The head-frame landmarks the engine's pose and 3D fit make of a 2D shape.
cv::Mat_<float> headFrame(FaceTracker& e, const cv::Mat_<float>& shape2D) {
  cv::Mat_<float> pose, fitted;
  // If the pose predictor fails, `fitted` stays empty and the later `expressionsOf` call returns
  // false.
  if (e.model().posePredictor.poseInto(shape2D, pose)) e.calcShape3D(shape2D, fitted, pose);
  return fitted;
}

// Pairs `a[i]` with `b[i]`. Fewer than three pairs or zero spread in either list gives NaN.
// Example: a = {1,2,3}, b = {2,4,6} gives means 2 and 4, sab = 4, saa = 2, sbb = 8, so r = 4 / √16
// = 1.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  if (a.size() < 3) return NAN;
  const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : NAN;
}

// Per coefficient: Pearson r and mean absolute difference between the tracked
// face and the annotation, the annotation's spread, and the mirror test.
void summariseExpressions(const std::vector<Result>& results) {
  namespace ex = expression;
  std::printf("expressions (tracked against the annotation; mirror: |c - mirrored c'| over mirrored photos)\n");
  std::printf("  %-20s %6s %6s %6s %6s %6s\n", "coefficient", "r", "mad", "mean", "max", "mirror");
  double mirrorSum = 0;
  int mirrorCount = 0;
  // One table row per coefficient; coefficients with no tracked photo are skipped and add nothing
  // to the mirror totals.
  for (int c = 0; c < ex::kCount; ++c) {
    std::vector<double> tracked, truth;
    double mirror = 0, mad = 0, peak = 0;
    int mirrored = 0;
    for (const Result& r : results) {
      if (r.hasExpressions) {
        tracked.push_back(r.expressions[c]);
        truth.push_back(r.truthExpressions[c]);
        mad += std::abs(r.expressions[c] - r.truthExpressions[c]);
        peak = std::max<double>(peak, r.truthExpressions[c]);
      }
      // Left and right swap in the mirror image, so coefficient c of the photo is compared with
      // the mirrored counterpart coefficient of the mirror image.
      if (r.hasExpressions && r.hasMirrorExpressions) {
        mirror += std::abs(r.expressions[c] - r.mirrorExpressions[ex::mirrored(c)]);
        ++mirrored;
      }
    }
    if (tracked.empty()) continue;
    const double n = static_cast<double>(tracked.size());
    std::printf("  %-20s %6.3f %6.3f %6.3f %6.3f %6.3f\n", ex::kNames[c], pearson(tracked, truth), mad / n,
                std::accumulate(truth.begin(), truth.end(), 0.0) / n, peak, mirrored ? mirror / mirrored : NAN);
    // The mirror differences are pooled over all coefficients for the one-line mirror test below.
    mirrorSum += mirror;
    mirrorCount += mirrored;
  }
  std::printf("  mirror test: mean |difference| %.4f over %d values\n", mirrorCount ? mirrorSum / mirrorCount : NAN,
              mirrorCount);
  // The median annotated face, left and right averaged: the population neutral.
  std::printf("  median measures of the annotated faces (left and right averaged):\n   ");
  // Per measure, the median over the annotated faces of the tracked photos. `nth_element` picks
  // the upper middle value for even counts; with 4 values it takes the third smallest.
  ExpressionEstimator::Measures median{};
  for (int k = 0; k < ExpressionEstimator::kMeasureCount; ++k) {
    std::vector<double> v;
    for (const Result& r : results)
      if (r.hasExpressions) v.push_back(r.truthMeasures[k]);
    // With no photo carrying expressions there is nothing to take a median of, and printing stops
    // here.
    if (v.empty()) return;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    median[k] = static_cast<float>(v[v.size() / 2]);
  }
  // Each printed value averages a measure with its mirrored counterpart, making the list
  // left–right symmetric. The values are written as float literals followed by commas.
  for (int k = 0; k < ExpressionEstimator::kMeasureCount; ++k) {
    const int m = ExpressionEstimator::mirroredMeasure(k);
    std::printf(" %.4ff,", 0.5f * (median[k] + median[m]));
  }
  std::printf("\n");
}

// A flat grey rectangle over a random third of the face's landmark box.
Occluder thirdOfTheFace(const cv::Mat_<float>& truth, std::mt19937& rng) {
  // Every draw comes from the caller's generator, so the patch depends only on the seed and the
  // order of calls.
  auto uni = [&rng](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  const cv::Rect2f box = landmarkBox(truth);
  const double aspect = uni(0.6, 1.6);
  // The area is a third of the landmark box: w = width·√(aspect/3), capped at the box width, and h
  // = area / w. Example: a 90×120 box with aspect 1.2 gives w ≈ 56.9 and h ≈ 63.2, so w·h ≈ 3600 =
  // 10800 / 3.
  const double w = std::min<double>(box.width, box.width * std::sqrt(aspect / 3.0));
  const double h = box.width * box.height / 3.0 / w;
  Occluder o;
  o.kind = Occluder::kFlat;
  // Any grey level from 0 to 255 inclusive.
  o.grey = std::uniform_int_distribution<int>(0, 255)(rng);
  // The x centre keeps the patch inside the box horizontally. The y bounds use min and max so the
  // lower bound stays at or below the upper one even when h exceeds the box height. An angle of 0
  // makes the rectangle axis-aligned.
  o.region = cv::RotatedRect(cv::Point2f(static_cast<float>(box.x + uni(w / 2, box.width - w / 2)),
                                         static_cast<float>(box.y + uni(std::min<double>(h, box.height) / 2,
                                                                        std::max<double>(box.height - h / 2, h / 2)))),
                             cv::Size2f(static_cast<float>(w), static_cast<float>(h)), 0.f);
  return o;
}

double degrees(float radians) { return radians * 180.0 / CV_PI; }

double meanOf(const std::vector<double>& v) {
  return v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}
// Takes a copy so the caller's order is kept. For even sizes it averages the middle two, so
// {1,3,5,7} gives 4.
double medianOf(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}
// Index ⌊q·n⌋ clamped to the last element. For q = 0.9, ten values give index 9 (the largest) and
// twenty values give index 18.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// Mean of the confidence column. No confidences counts as 0, which falls below the 0.3 threshold
// used in the summaries.
double meanConfidence(const FaceTracker& e) {
  if (e.confidence.empty()) return 0.0;
  return cv::sum(e.confidence)[0] / e.confidence.rows;
}

// Draws `s.rows / 2` points from a flat x,y column.
void drawShape(cv::Mat& img, const cv::Mat_<float>& s, const cv::Scalar& colour) {
  for (int i = 0; i < s.rows / 2; ++i)
    cv::circle(img, cv::Point2f(s(2 * i), s(2 * i + 1)), 2, colour, cv::FILLED, cv::LINE_AA);
}

// Occlusion, mirror and roll figures.
void summariseExtras(const std::vector<Result>& results) {
  std::vector<double> pc, pv, mc, mv, lowerConf, lowerErr, dRoll, dYaw, dPitch;
  double sxx = 0, sx = 0, sy = 0, sxy = 0, sd = 0;
  int n = 0, lowerKept = 0;
  for (const auto& r : results) {
    // Stored as 1 − confidence, so a higher score stands for less confidence when the covered and
    // the visible lists are compared by `rocAuc`.
    for (double c : r.patchCovered) pc.push_back(1.0 - c);
    for (double c : r.patchVisible) pv.push_back(1.0 - c);
    for (double c : r.mixCovered) mc.push_back(1.0 - c);
    for (double c : r.mixVisible) mv.push_back(1.0 - c);
    if (std::isfinite(r.lowerHalfConfidence)) {
      lowerConf.push_back(r.lowerHalfConfidence);
      // The `bool` adds one per photo whose mean confidence is at least 0.3, the same value as
      // `threshold` in `evaluateImages`.
      lowerKept += r.lowerHalfConfidence >= 0.3;
      if (std::isfinite(r.lowerHalfUpperError)) lowerErr.push_back(r.lowerHalfUpperError);
    }
    // Mirroring horizontally flips the sign of roll and yaw but not pitch. So roll and yaw are
    // summed and pitch is subtracted, and each difference is 0 for a tracker that treats both
    // images alike.
    if (r.mirrorTracked && std::isfinite(r.roll)) {
      dRoll.push_back(std::abs(r.roll + r.mirrorRoll));
      dYaw.push_back(std::abs(r.yawDeg + r.mirrorYaw));
      dPitch.push_back(std::abs(r.pitch - r.mirrorPitch));
    }
    // Sums for a least-squares line of tracked roll against the truth's eye-line angle, plus the
    // mean signed difference between them.
    if (std::isfinite(r.roll) && std::isfinite(r.eyeLine)) {
      sx += r.eyeLine;
      sy += r.roll;
      sxx += r.eyeLine * r.eyeLine;
      sxy += r.eyeLine * r.roll;
      sd += r.roll - r.eyeLine;
      ++n;
    }
  }
  auto mean = [](const std::vector<double>& v) { return meanOf(v); };
  std::printf("occlusion, AUC of (1 - confidence) for covered against visible landmarks: flat third of the face %.3f "
              "(confidence covered %.3f, visible %.3f; %zu / %zu landmarks); mixed occluders %.3f (covered %.3f, "
              "visible %.3f; %zu / %zu)\n",
              rocAuc(pc, pv), 1 - mean(pc), 1 - mean(pv), pc.size(), pv.size(), rocAuc(mc, mv), 1 - mean(mc),
              1 - mean(mv), mc.size(), mv.size());
  std::printf("lower half covered: %zu photos, mean confidence %.3f (min %.3f), tracking kept (>= 0.3) %.1f %%, "
              "error of the visible upper landmarks %.4f\n",
              lowerConf.size(), mean(lowerConf), lowerConf.empty() ? NAN : *std::min_element(lowerConf.begin(), lowerConf.end()),
              100.0 * lowerKept / std::max<std::size_t>(1, lowerConf.size()), mean(lowerErr));
  std::printf("mirror test: %zu pairs, mean |roll + roll'| %.2f, |yaw + yaw'| %.2f, |pitch - pitch'| %.2f degrees\n",
              dRoll.size(), mean(dRoll), mean(dYaw), mean(dPitch));
  if (n > 1) {
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    std::printf("roll against the eye line: roll = %.3f x eye-line angle %+.2f degrees (%d photos; mean roll - "
                "eye-line angle %+.2f); mean pitch %.2f, yaw %.2f\n",
                slope, offset, n, sd / n, [&] {
                  double p = 0;
                  for (const auto& r : results) p += std::isfinite(r.pitch) ? r.pitch : 0;
                  return p / n;
                }(),
                [&] {
                  double y = 0;
                  for (const auto& r : results) y += std::isfinite(r.yawDeg) ? r.yawDeg : 0;
                  return y / n;
                }());
  }
}

// Eye-centre error against the iris labels and the agreement of the two eyes.
void summariseEyes(const std::vector<Result>& results) {
  std::vector<double> contourAll, contour, trained, left, right, labelLeft, labelRight;
  int labelled = 0, withEyes = 0;
  for (const auto& r : results) {
    if (!r.labelled) continue;
    ++labelled;
    // `contourAll` covers every labelled photo, while `contour` and `trained` hold only photos
    // that also have engine points, so those two compare the same photos.
    for (int k = 0; k < 2; ++k) contourAll.push_back(r.contourError[k]);
    if (!r.hasEyes) continue;
    ++withEyes;
    for (int k = 0; k < 2; ++k) {
      contour.push_back(r.contourError[k]);
      trained.push_back(r.eyeError[k]);
    }
    // Offsets are paired across the two eyes only when all four values are finite, since `pearson`
    // needs aligned lists.
    if (std::isfinite(r.eyeOffset[0]) && std::isfinite(r.eyeOffset[1]) && std::isfinite(r.labelOffset[0]) &&
        std::isfinite(r.labelOffset[1])) {
      left.push_back(r.eyeOffset[0]);
      right.push_back(r.eyeOffset[1]);
      labelLeft.push_back(r.labelOffset[0]);
      labelRight.push_back(r.labelOffset[1]);
    }
  }
  // Nothing is printed when no photo had an iris label and usable eye centres.
  if (labelled == 0) return;
  std::printf("eye centres against the iris labels (error in eye widths, outer to inner corner of that eye): %d "
              "tracked labelled photos, %d with the engine's eye centres (%d beyond its yaw limit)\n",
              labelled, withEyes, labelled - withEyes);
  std::printf("  contour centres: mean %.4f, 90 %% %.4f (all %d photos: mean %.4f, 90 %% %.4f)\n", meanOf(contour),
              percentile(contour, 0.9), labelled, meanOf(contourAll), percentile(contourAll, 0.9));
  std::printf("  engine's eye centres: mean %.4f, 90 %% %.4f (%.0f %% of the contour centres' mean)\n",
              meanOf(trained), percentile(trained, 0.9), 100.0 * meanOf(trained) / meanOf(contour));
  std::printf("  horizontal offsets from the contour centres, correlation of the two eyes: engine %.3f, labels "
              "%.3f (%zu photos)\n",
              pearson(left, right), pearson(labelLeft, labelRight), left.size());
}

// Photos whose annotated face is among the faces tracked (within 0.08 of it)
// when up to n faces are tracked at once; multi counts photos with several.
int annotatedAmongTracked(const ImageOptions& opt, const FaceDetector& detector, const std::vector<std::string>& files,
                          int n, int& multi) {
  // The loader is used for the primary tracker and given to `FaceSessions`, which can call it for
  // further trackers; each gets the same model directory and detector.
  const auto load = [&](Tracker& t) {
    if (t.initialise(opt.modelDir.c_str()) != 0) return false;
    t.setDetector(detector);
    return true;
  };
  // New trackers, separate from the one in `evaluateImages`, so this pass does not alter the main
  // run's state.
  Tracker primary;
  FaceSessions sessions;
  // With no loadable model the count is 0.
  if (!load(primary)) return 0;
  sessions.setLoader(load);
  sessions.setMaxFaces(n);
  sessions.prepare();
  int found = 0;
  multi = 0;
  for (const auto& name : files) {
    const fs::path path = fs::path(opt.imageDir) / name;
    fs::path ptsPath = path;
    ptsPath.replace_extension(".pts");
    std::vector<cv::Point2f> points;
    const cv::Mat colour = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (colour.empty() || !readPts(ptsPath.string(), points)) continue;
    // Photos whose annotation does not convert to the 66-point layout are skipped here just as in
    // the main loop.
    const cv::Mat_<float> truth = toShape66(points);
    if (truth.empty()) continue;
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    primary.searchAgain();
    sessions.dropOthers();
    // The still photo is fed `opt.updates` times, as in the main evaluation.
    for (int u = 0; u < opt.updates; ++u) sessions.track(primary, grey);
    const int count = sessions.count(primary);
    multi += count > 1 ? 1 : 0;
    // Stops at the first tracked face within the 0.08 failure bound, so each photo adds at most
    // one to `found`.
    for (int i = 0; i < count; ++i) {
      const Tracker* t = sessions.face(primary, i, nullptr);
      if (t && t->faceTracker && !t->faceTracker->shape.empty() &&
          normalisedError(t->faceTracker->shape, truth) < 0.08) {
        ++found;
        break;
      }
    }
  }
  return found;
}

void summariseGroups(const ImageOptions& opt, const FaceDetector& detector, const std::vector<std::string>& files) {
  int multiOne = 0, multiMany = 0;
  // Run twice: first with one face at a time, then with up to `opt.maxFaces`. Only the second
  // run's count of multi-face photos is printed.
  const int one = annotatedAmongTracked(opt, detector, files, 1, multiOne);
  const int many = annotatedAmongTracked(opt, detector, files, opt.maxFaces, multiMany);
  // An empty list divides by 1 instead of 0.
  const double n = files.empty() ? 1.0 : static_cast<double>(files.size());
  std::printf("several faces: the annotated face among the tracked faces in %d photos (%.1f %%) with up to 1, "
              "%d (%.1f %%) with up to %d; photos with more than one face tracked: %d\n",
              one, 100.0 * one / n, many, 100.0 * many / n, opt.maxFaces, multiMany);
}

}  // namespace

int evaluateImages(const ImageOptions& opt) {
  // Without an explicit cascade, `face.xml` in the model directory is used.
  const std::string cascadePath = opt.cascade.empty() ? opt.modelDir + "/face.xml" : opt.cascade;
  FaceDetector detector;
  if (!detector.load(cascadePath)) {
    std::printf("cannot load the face detector %s\n", cascadePath.c_str());
    return 1;
  }
  Tracker tracker;
  if (tracker.initialise(opt.modelDir.c_str()) != 0) {
    std::printf("cannot load the tracker model from %s\n", opt.modelDir.c_str());
    return 1;
  }
  tracker.setDetector(detector);
  SearchOptions search;
  search.minFaceSide = opt.minFace;
  search.options = opt.searchOptions;
  // The profile cascade is loaded only when the turned search is requested. The extended options
  // and the profile detector are handed to the tracker only when the extended search is on.
  const bool extended = search.extended();
  if (extended) {
    FaceDetector profile;
    if ((opt.searchOptions & SearchOptions::kTurned) && !profile.load(opt.modelDir + "/profile.xml")) {
      std::printf("cannot load the profile cascade %s/profile.xml\n", opt.modelDir.c_str());
      return 1;
    }
    tracker.setProfileDetector(profile);
    tracker.setSearchOptions(search);
  }
  // Keep fitting even when the confidence drops, so that every detected face
  // gets an error; whether the plug-in would have kept it is judged separately.
  tracker.setThreshold(0.f);
  tracker.setSmoothing(opt.smoothing);
  // The confidence a tracked face needs to count as kept in the summaries; only the summaries use
  // it, since the tracker's own threshold is 0.
  const float threshold = 0.3f;

  std::vector<std::string> files;
  // Only `.jpg`, `.jpeg` and `.png` files (matched case-insensitively) that have a `.pts` file
  // beside them qualify. A split name other than the three listed keeps every photo.
  for (const auto& entry : fs::directory_iterator(opt.imageDir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") continue;
    fs::path pts = entry.path();
    pts.replace_extension(".pts");
    if (!fs::exists(pts)) continue;
    const std::string name = entry.path().filename().string();
    if (opt.split == "validation" && splitOf(name) != Split::Validation) continue;
    if (opt.split == "tune" && splitOf(name) != Split::Tune) continue;
    if (opt.split == "fit" && splitOf(name) != Split::Fit) continue;
    files.push_back(name);
  }
  // Sorting fixes the order, which decides which photos `opt.limit` keeps and which photo is
  // `previousGrey` for the next.
  std::sort(files.begin(), files.end());
  // A negative limit keeps all photos.
  if (opt.limit >= 0 && static_cast<int>(files.size()) > opt.limit) files.resize(opt.limit);
  if (!opt.drawDir.empty()) fs::create_directories(opt.drawDir);
  std::map<std::string, IrisLabel> irisLabels;
  {
    std::string dir = opt.imageDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string irisPath = opt.iris.empty() ? dir + "_iris.csv" : opt.iris;
    // A missing label file is allowed silently; only a file that exists but cannot be read is
    // reported.
    if (fs::exists(irisPath) && !readIrisLabels(irisPath, irisLabels))
      std::printf("cannot read the iris labels %s\n", irisPath.c_str());
  }

  FacePosePredictor pose;
  // The population neutral face, for the tracked faces and the annotations alike.
  const ExpressionEstimator::Measures neutral = ExpressionEstimator().neutral();
  // Expression figures are gathered only when the model has its 3D part, which provides `shape3D`.
  const bool withExpressions = tracker.faceTracker->model().hasModel3D;
  std::vector<Result> results;
  cv::Mat previousGrey;  // textures for the occluders come from the photo before
  std::vector<double> detectMs;
  for (const auto& name : files) {
    const fs::path path = fs::path(opt.imageDir) / name;
    fs::path ptsPath = path;
    ptsPath.replace_extension(".pts");
    std::vector<cv::Point2f> points;
    cv::Mat colour = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (colour.empty() || !readPts(ptsPath.string(), points)) continue;
    const cv::Mat_<float> truth = toShape66(points);
    if (truth.empty()) continue;
    Result r;
    r.name = name;
    // Element 1 of the pose is yaw in radians. For example, 0.5 rad gives 28.6°, which lands in
    // the 20–30 band.
    const cv::Mat_<float> p = pose.calcPose(truth);
    r.yaw = p.total() == 6 ? static_cast<float>(p(1) * 180.0 / CV_PI) : 0.f;

    // The plug-in's search.
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> boxes;
    const auto d0 = std::chrono::steady_clock::now();
    // Every photo's detector time is kept, whether or not the face is later found.
    tracker.detect(grey, boxes);
    detectMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count());
    double best = -1;
    cv::Rect box;
    // Keeps the box with the highest `matchDetection` score. Negative scores mean no match, so
    // `best` stays at −1 when no box is the face. Only index 0 decides `firstMatches`.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const double score = matchDetection(boxes[i], truth);
      if (i == 0) r.firstMatches = score >= 0;
      if (score > best) {
        best = score;
        box = boxes[i];
      }
    }
    r.detected = best >= 0;
    r.boxes = static_cast<int>(boxes.size());
    // A photo missed by the detector still records its first box for the CSV, but it is tracked
    // only if the extended search finds it.
    if (!r.detected && !boxes.empty()) box = boxes[0];
    FoundFace face;
    face.box = box;
    if (!r.detected && extended) {
      // The extended search, frame after frame on the still photo, for up to one cycle.
      std::vector<FoundFace> found;
      // Runs `searchCycle + 1` frames, at least 2, and stops at the first match. A cycle of 4
      // allows up to 5 frames.
      for (int f = 0; f < std::max(1, tracker.searchCycle(grey.size())) + 1 && !r.detected; ++f) {
        tracker.find(grey, found);
        ++r.framesToFind;
        for (const FoundFace& candidate : found)
          if (matchDetection(candidate.frameBox(), truth) >= 0) {
            face = candidate;
            r.detected = r.newlyFound = true;
            // `view` takes precedence over `angle`, so a candidate both turned and rolled counts
            // as turned (2).
            r.look = candidate.view != 0 ? 2 : candidate.angle != 0.f ? 1 : 0;
            break;
          }
      }
      // If nothing matched, `face` still holds the earlier box, so `box` is unchanged.
      box = face.box;
    }
    r.box = box;
    cv::Mat_<float> fitted1, fitted3;
    if (r.detected) {
      // Runs the placement and the updates on another version of the photo.
      auto trackOn = [&](const cv::Mat& image, const FoundFace& detection) {
        if (!tracker.startOn(detection)) return false;
        for (int u = 0; u < opt.updates; ++u) tracker.update(image.data, image.cols, image.rows);
        return !tracker.faceTracker->shape.empty();
      };
      // Seeding from the file name's hash ties each photo's occluders to its name rather than to
      // its position in the run.
      std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(name)));
      auto collect = [&](const Occluder& o, const cv::Mat& source, std::vector<double>& covered,
                         std::vector<double>& visible) {
        // The occluder is painted onto a copy of `grey`. Landmarks are split by whether the truth
        // landmark lies under the occluder's mask, and each one takes the tracked confidence at
        // the same index.
        const cv::Mat image = paintOccluder(grey, o, source);
        if (!trackOn(image, face)) return;
        const std::vector<unsigned char> under = coveredLandmarks(o, occluderMask(o, grey.size()), truth);
        const cv::Mat_<float>& c = tracker.faceTracker->confidence;
        for (int i = 0; i < kPoints && i < c.rows; ++i) (under[i] ? covered : visible).push_back(c(i));
      };
      if (opt.extras) {
        collect(thirdOfTheFace(truth, rng), cv::Mat(), r.patchCovered, r.patchVisible);
        // The mixed occluder takes its texture from the previous photo; the first photo uses
        // itself.
        const cv::Mat& source = previousGrey.empty() ? grey : previousGrey;
        collect(randomOccluder(truth, 1, rng), source, r.mixCovered, r.mixVisible);
        // The lower half of the face (from half-way between the eyes and the chin
        // down) covered by a flat patch.
        Occluder lower;
        lower.kind = Occluder::kLowerHalf;
        // The cut lies midway between the outer eye corners' mean height and the chin. Eyes at y =
        // 100 and chin at y = 200 give a cut of 150.
        const double eyesY = 0.5 * (truth(2 * layout::kFirstOuterEyeCorner + 1) + truth(2 * layout::kSecondOuterEyeCorner + 1));
        lower.cut = static_cast<float>(0.5 * (eyesY + truth(2 * layout::kChin + 1)));
        lower.grey = 100;
        if (trackOn(paintOccluder(grey, lower, cv::Mat()), face)) {
          const FaceTracker& e = *tracker.faceTracker;
          r.lowerHalfConfidence = meanConfidence(e);
          const std::vector<double> err = landmarkErrors(e.shape, truth);
          double sum = 0;
          int n = 0;
          for (int i = 0; i < kPoints; ++i)
            if (truth(2 * i + 1) < lower.cut) {
              sum += err[i];
              ++n;
            }
          r.lowerHalfUpperError = n ? sum / n : NAN;
        }
        // The mirror image, found by the detector on its own.
        cv::Mat mirrored;
        // Flipped about the vertical axis; `mirrorShape` flips the annotation over the same image
        // width so matching stays valid.
        cv::flip(grey, mirrored, 1);
        std::vector<cv::Rect> mboxes;
        tracker.detect(mirrored, mboxes);
        const cv::Mat_<float> mirroredTruth = mirrorShape(truth, grey.cols);
        double mbest = -1;
        cv::Rect mbox;
        for (const auto& b : mboxes) {
          const double score = matchDetection(b, mirroredTruth);
          if (score > mbest) {
            mbest = score;
            mbox = b;
          }
        }
        FoundFace mface;
        mface.box = mbox;
        // The mirror run happens only when some mirrored box matched the mirrored annotation.
        if (mbest >= 0 && trackOn(mirrored, mface)) {
          r.hasMirrorExpressions =
              withExpressions && expressionsOf(tracker.faceTracker->shape3D, neutral, r.mirrorExpressions);
          r.mirrorTracked = true;
          r.mirrorPitch = degrees(tracker.getPitchRadians());
          r.mirrorYaw = degrees(tracker.getYawRadians());
          r.mirrorRoll = degrees(tracker.getRollRadians());
        }
      }
      // The main run comes after the extras, so the tracker state read below belongs to this run.
      if (tracker.startOn(face)) {
        // Error of the placement alone, before any update.
        r.error0 = normalisedError(tracker.faceTracker->shape, truth);
        for (int u = 0; u < opt.updates; ++u) {
          const auto t0 = std::chrono::steady_clock::now();
          tracker.update(grey.data, grey.cols, grey.rows);
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          const FaceTracker& e = *tracker.faceTracker;
          // An empty shape scores infinity. In the summaries an infinite final error removes the
          // photo from the detected count and from the timing figures.
          const double err = e.shape.empty() ? INFINITY : normalisedError(e.shape, truth);
          if (u == 0) {
            r.ms1 = ms;
            r.error1 = err;
            r.confidence1 = meanConfidence(e);
            if (!e.shape.empty()) fitted1 = e.shape.clone();
          } else {
            // Each later update adds its share of the mean. With 3 updates the two later ones each
            // weigh ½; with 1 update this branch never runs and `msLater` stays 0.
            r.msLater += ms / (opt.updates - 1);
          }
          // With a single update, this and the first-update branch both run on that update.
          if (u == opt.updates - 1) {
            r.pitch = degrees(tracker.getPitchRadians());
            r.yawDeg = degrees(tracker.getYawRadians());
            r.roll = degrees(tracker.getRollRadians());
            // Angle of the line from the first to the second outer eye corner in the truth, with y
            // down. Example: dx = 100, dy = 5 gives about 2.86°.
            r.eyeLine = std::atan2(double(truth(2 * layout::kSecondOuterEyeCorner + 1)) - truth(2 * layout::kFirstOuterEyeCorner + 1),
                                   double(truth(2 * layout::kSecondOuterEyeCorner)) - truth(2 * layout::kFirstOuterEyeCorner)) *
                        180.0 / CV_PI;
            r.error3 = err;
            if (!e.shape.empty()) {
              for (int k = 0; k < 5; ++k) r.regionError[k] = regionError(e.shape, truth, kRegions[k]);
            }
            r.confidence3 = meanConfidence(e);
            // Evaluation short-circuits, so the annotation's coefficients are computed only if the
            // tracked ones succeeded. `headFrame` passes the truth through the engine's pose
            // predictor and 3D fit.
            r.hasExpressions = withExpressions && !e.shape.empty() &&
                               expressionsOf(e.shape3D, neutral, r.expressions) &&
                               expressionsOf(headFrame(*tracker.faceTracker, truth), neutral, r.truthExpressions,
                                             &r.truthMeasures);
            if (!e.shape.empty()) fitted3 = e.shape.clone();
            // Iris labels are keyed by photo stem.
            const auto label = irisLabels.find(photoStem(name));
            if (label != irisLabels.end()) measureEyes(e, truth, label->second, r);
          }
        }
      }
      // Only detected photos are drawn: the chosen box, the truth in green, the last fit in red,
      // and the final error and confidence. Each is written as a PNG named by the photo's stem.
      if (!opt.drawDir.empty()) {
        cv::Mat img = colour.clone();
        cv::rectangle(img, box, cv::Scalar(255, 128, 0), 1);
        drawShape(img, truth, cv::Scalar(0, 200, 0));
        if (!fitted3.empty()) drawShape(img, fitted3, cv::Scalar(0, 0, 255));
        char label[64];
        std::snprintf(label, sizeof label, "err %.3f conf %.2f", r.error3, r.confidence3);
        cv::putText(img, label, cv::Point(5, 20), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 255), 2);
        cv::imwrite((fs::path(opt.drawDir) / (path.stem().string() + ".png")).string(), img);
      }
    }
    // Every loaded photo is stored, detected or not, so it counts in the totals and the yaw bands.
    results.push_back(r);
    // Set for every loaded photo, including missed ones.
    previousGrey = grey;
  }

  // Column names take the update count, as in `error_3` for three updates; booleans are written as
  // 0 or 1.
  if (!opt.csv.empty()) {
    std::ofstream csv(opt.csv);
    csv << "image,yaw_deg,boxes,detected,box_x,box_y,box_w,box_h,first_box_is_face,error_placed,error_1,error_" << opt.updates << ",confidence_1,confidence_"
        << opt.updates << ",ms_first_update,ms_later_update\n";
    for (const auto& r : results)
      csv << r.name << ',' << r.yaw << ',' << r.boxes << ',' << r.detected << ',' << r.box.x << ',' << r.box.y << ',' << r.box.width
          << ',' << r.box.height << ',' << r.firstMatches << ',' << r.error0 << ',' << r.error1 << ','
          << r.error3 << ',' << r.confidence1 << ',' << r.confidence3 << ',' << r.ms1 << ',' << r.msLater << '\n';
  }

  // `keep` selects the photos of one row. `total` counts them all, while failure and
  // below-threshold percentages are over those detected with a finite final error, guarded against
  // division by zero.
  auto summarise = [&](const char* label, auto&& keep) {
    int total = 0, detected = 0, first = 0;
    std::vector<double> e0, e1, e3, goodConf, badConf;
    int fail1 = 0, fail3 = 0, lost1 = 0, lost3 = 0, goodLost = 0;
    for (const auto& r : results) {
      if (!keep(r)) continue;
      ++total;
      first += r.firstMatches;
      if (!r.detected || !std::isfinite(r.error3)) continue;
      ++detected;
      e0.push_back(r.error0);
      e1.push_back(r.error1);
      e3.push_back(r.error3);
      fail1 += r.error1 > 0.08;
      fail3 += r.error3 > 0.08;
      lost1 += r.confidence1 < threshold;
      lost3 += r.confidence3 < threshold;
      // Confidence is split by final error at the 0.08 failure bound, so `goodLost` counts
      // well-fitted faces that would still fall below 0.3.
      if (r.error3 > 0.08) {
        badConf.push_back(r.confidence3);
      } else {
        goodConf.push_back(r.confidence3);
        goodLost += r.confidence3 < threshold;
      }
    }
    if (total == 0) return;
    std::printf("%-14s %5d photos, detected %5.1f %% (first box %5.1f %%) | placed %.4f | 1 update: mean %.4f median %.4f fail %5.1f %%, "
                "below 0.3 %5.1f %% | %d updates: mean %.4f median %.4f fail %5.1f %%, below 0.3 %5.1f %% | confidence "
                "good %.3f (%d below 0.3), failed %.3f\n",
                label, total, 100.0 * detected / total, 100.0 * first / total, meanOf(e0), meanOf(e1), medianOf(e1),
                100.0 * fail1 / std::max(1, detected), 100.0 * lost1 / std::max(1, detected), opt.updates, meanOf(e3),
                medianOf(e3), 100.0 * fail3 / std::max(1, detected), 100.0 * lost3 / std::max(1, detected),
                meanOf(goodConf), goodLost, meanOf(badConf));
  };
  std::printf("model %s, photos %s%s%s, %d updates, smoothing %s; error = mean landmark distance / distance(36, 45), "
              "failure = error > 0.08\n",
              opt.modelDir.c_str(), opt.imageDir.c_str(), opt.split.empty() ? "" : ", split ", opt.split.c_str(),
              opt.updates, opt.smoothing ? "on" : "off");
  summarise("all", [](const Result&) { return true; });
  // Bands 0–10, 10–20, 20–30 and 30 up to the 1000 cap. Photos whose pose failed carry yaw 0 and
  // land in the first band.
  const float edges[] = {0, 10, 20, 30, 1000};
  for (int b = 0; b < 4; ++b) {
    char label[32];
    if (b < 3) std::snprintf(label, sizeof label, "|yaw| %2.0f-%2.0f", edges[b], edges[b + 1]);
    else std::snprintf(label, sizeof label, "|yaw| >= %2.0f", edges[b]);
    summarise(label, [&](const Result& r) { return std::abs(r.yaw) >= edges[b] && std::abs(r.yaw) < edges[b + 1]; });
  }
  if (extended) {
    summarise("newly found", [](const Result& r) { return r.newlyFound; });
    const char* looks[] = {" upright", " rolled", " turned"};
    // Splits the newly found photos by what found them, following `Result::look`.
    for (int k = 0; k < 3; ++k) summarise(looks[k], [k](const Result& r) { return r.newlyFound && r.look == k; });
    int found = 0, kept = 0, newly = 0, frames = 0;
    for (const Result& r : results) {
      found += r.detected;
      newly += r.newlyFound;
      // Counts photos found and still at or above `threshold` after the last update.
      kept += r.detected && std::isfinite(r.error3) && r.confidence3 >= threshold;
      // The longest search among the newly found photos.
      if (r.newlyFound) frames = std::max(frames, r.framesToFind);
    }
    // At least 1, so an empty run prints 0 % rather than dividing by zero.
    const double n = std::max<std::size_t>(results.size(), 1);
    std::printf("extended search (min face %d, options %d): annotated face found in %d of %zu photos (%.1f %%), "
                "%d of them missed by the default search (found within %d searching frames); found and still "
                "tracked after %d updates (confidence >= %.1f): %d (%.1f %%)\n",
                opt.minFace, opt.searchOptions, found, results.size(), 100.0 * found / n, newly, frames,
                opt.updates, threshold, kept, 100.0 * kept / n);
  }
  {
    std::printf("per region, %d updates (mean over the tracked photos):", opt.updates);
    for (int k = 0; k < 5; ++k) {
      std::vector<double> errors;
      for (const auto& r : results)
        if (r.detected && std::isfinite(r.regionError[k])) errors.push_back(r.regionError[k]);
      std::printf(" %s %.4f", kRegions[k].name, meanOf(errors));
    }
    std::printf("\n");
  }
  if (opt.extras) summariseExtras(results);
  summariseExpressions(results);
  summariseEyes(results);
  // The group pass tracks every photo again twice, so it runs only when several faces are allowed.
  if (opt.maxFaces > 1) summariseGroups(opt, detector, files);
  std::vector<double> first, later;
  // Timings come only from photos with a finite final error, matching the detected count in the
  // summaries.
  for (const auto& r : results)
    if (r.detected && std::isfinite(r.error3)) {
      first.push_back(r.ms1);
      later.push_back(r.msLater);
    }
  std::printf("time per update: first after placement mean %.3f ms (median %.3f, 95 %% %.3f); later mean %.3f ms "
              "(median %.3f, 95 %% %.3f); detector mean %.2f ms\n",
              meanOf(first), medianOf(first), percentile(first, 0.95), meanOf(later), medianOf(later),
              percentile(later, 0.95), meanOf(detectMs));
  return 0;
}

}  // namespace eval
}  // namespace zeq

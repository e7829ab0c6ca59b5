/*
 * Fits a deformable 3D face to 2D landmarks under a scaled-rotation pose and turns pupil positions
 * into gaze directions. calcShape3D takes the fitted subset (an index table, or the 17..65 range
 * of a 66-point shape), back-projects it with the current pose, projects it onto the deformable
 * model's modes, clamps and rebuilds it, then refits the pose, for up to five rounds until the
 * parameters settle. The result fills a copy of the reference face, back-projecting the landmarks
 * that were not fitted, and is stored with the refined pose only if every value is finite.
 * frontalFit puts a 3D face through the same path by drawing it into a synthetic 2D frame.
 * calcGaze builds one sphere per eye from a 3D shape and converts each pupil's image offset into a
 * unit direction.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tracking/FaceTracker.h"
#include "engine/pose/BackProjection.h"
#include "engine/common/EngineHelpers.h"
#include "engine/tracking/LandmarkLayout.h"

namespace zeq {

namespace {

constexpr int kMaxFitIterations = 5;
constexpr float kParameterClampFactor = 3.0f;
// Rounds stop once the L2 change in the clamped parameters between two rounds falls below this.
constexpr double kConvergence = 0.001;
// Without an index table a 66-point shape fits landmarks 17..65; the contour
// 0..16 is lifted onto the reference face.
constexpr int kFirstFittedLandmark = layout::kFitted3D.first;
constexpr int kLandmarks66 = layout::kLandmarks;

using detail::allFinite;
using detail::validIndexList;

// Small dense products of the deformable model, accumulated in double and
// stored in single precision (a general matrix library call costs more than the
// arithmetic at these sizes).
// p = B^T (S - mu)
void projectParameters(const LinearModel& model, const cv::Mat_<float>& S, cv::Mat_<float>& p) {
  const int d = model.basis.rows, k = model.basis.cols;
  const float* s = S.ptr<float>(0);
  const float* mu = model.mean.ptr<float>(0);
  // Up to 64 modes accumulate in this stack array; more modes use the heap vector instead.
  double acc[64];
  double* sums = k <= 64 ? acc : nullptr;
  std::vector<double> wide;
  if (sums == nullptr) {
    wide.assign(static_cast<std::size_t>(k), 0.0);
    sums = wide.data();
  } else {
    std::fill(sums, sums + k, 0.0);
  }
  // Each row adds b[r][c] * (s[r] - mu[r]) to mode c, so each sum is column c of B dotted with the
  // centred shape.
  for (int r = 0; r < d; ++r) {
    const float diff = s[r] - mu[r];
    const float* b = model.basis.ptr<float>(r);
    for (int c = 0; c < k; ++c) sums[c] += static_cast<double>(b[c]) * diff;
  }
  // p must already hold k floats; calcShape3D creates params3D_ with k rows before calling this.
  float* out = p.ptr<float>(0);
  for (int c = 0; c < k; ++c) out[c] = static_cast<float>(sums[c]);
}

// S = mu + B p
void reconstructShape(const LinearModel& model, const cv::Mat_<float>& p, cv::Mat_<float>& S) {
  const int d = model.basis.rows, k = model.basis.cols;
  const float* mu = model.mean.ptr<float>(0);
  const float* q = p.ptr<float>(0);
  float* s = S.ptr<float>(0);
  // Each value is row r of B dotted with p, plus the mean; S must already hold d values.
  for (int r = 0; r < d; ++r) {
    const float* b = model.basis.ptr<float>(r);
    double sum = 0.0;
    for (int c = 0; c < k; ++c) sum += static_cast<double>(b[c]) * q[c];
    s[r] = static_cast<float>(sum + mu[r]);
  }
}

struct EyeSphere {
  cv::Point3_<float> centre;
  float radius = 0.f;
};

// Sphere of one eye from its landmark list, or from its two corner landmarks of
// a 66-point shape. A list naming a point outside the shape counts as absent.
bool eyeSphere(const cv::Mat_<float>& s3, const cv::Mat_<int>& indices, int cornerA, int cornerB, EyeSphere& out) {
  // s3 holds interleaved x, y, z triples, so a 198-row column is 66 points.
  const int points = s3.rows / 3;
  const float* p = points > 0 ? s3.ptr<float>(0) : nullptr;
  if (validIndexList(indices, points)) {
    const int m = indices.rows;
    float minX = p[3 * indices(0, 0)];
    float maxX = minX;
    float sx = 0.f, sy = 0.f, sz = 0.f;
    for (int r = 0; r < m; ++r) {
      const float* q = p + 3 * indices(r, 0);
      minX = std::min(minX, q[0]);
      maxX = std::max(maxX, q[0]);
      sx += q[0];
      sy += q[1];
      sz += q[2];
    }
    const float k = 1.f / static_cast<float>(m);
    // With a list, the radius is half the x extent and the centre is the mean; x from 10 to 16
    // gives radius 3.
    out.radius = 0.5f * (maxX - minX);
    out.centre = cv::Point3_<float>(sx * k, sy * k, sz * k);
    return true;
  }
  // The corner fallback applies only to 66-point shapes, where the corner indices have meaning.
  if (points != kLandmarks66) return false;
  const float* a = p + 3 * cornerA;
  const float* b = p + 3 * cornerB;
  const cv::Point3_<float> diff(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  out.radius = static_cast<float>(0.5 * cv::norm(diff));
  // The centre is the corners' midpoint moved one radius along +z, so the sphere's front (centre z
  // minus radius) lies at that midpoint; corners 4 apart give radius 2.
  out.centre = cv::Point3_<float>((a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f, (a[2] + b[2]) * 0.5f + out.radius);
  return true;
}

// Gaze of one eye: direction from the sphere's centre through the pupil, whose
// displacement across the eye's front follows from the image residual.
bool eyeGaze(const EyeSphere& eye, const PoseTerms& pose, cv::Point_<float> seen, cv::Point3_<float>& out) {
  const cv::Matx33f& R = pose.R;
  // f is the sphere's front point, treated as where the pupil sits when looking straight out.
  const cv::Point3_<float> f(eye.centre.x, eye.centre.y, eye.centre.z - eye.radius);
  const float px = pose.s * (R(0, 0) * f.x + R(0, 1) * f.y + R(0, 2) * f.z) + pose.tx;
  const float py = pose.s * (R(1, 0) * f.x + R(1, 1) * f.y + R(1, 2) * f.z) + pose.ty;
  const double invS = 1.0 / static_cast<double>(pose.s);
  // The pixel offset is divided by the scale to return to model units; with s = 2, a 4 px offset
  // becomes 2.
  const cv::Matx21f residual(static_cast<float>((seen.x - px) * invS), static_cast<float>((seen.y - py) * invS));

  const cv::Matx22f A(R(0, 0), R(0, 1), R(1, 0), R(1, 1));
  const cv::Matx22f normal = A.t() * A;
  const cv::Matx22f inverse = normal.inv(cv::DECOMP_SVD);
  // Least-squares solve of A d = residual through the normal equations; the SVD inverse keeps a
  // singular A from failing outright.
  const cv::Matx21f d = inverse * (A.t() * residual);

  // The direction leaves the front along -z, tilted by the solved x, y displacement, and is
  // normalised before rotation into the image frame.
  cv::Matx31f g(d(0), d(1), -eye.radius);
  // gView wraps g's own storage, so the normalisation writes into g.
  cv::Mat gView(3, 1, CV_32F, g.val);
  cv::normalize(gView, gView, 1.0, 0.0, cv::NORM_L2);
  const cv::Matx31f rotated = R * g;
  // A non-finite direction leaves out unchanged.
  if (!std::isfinite(rotated(0)) || !std::isfinite(rotated(1)) || !std::isfinite(rotated(2))) return false;
  out = cv::Point3_<float>(rotated(0), rotated(1), rotated(2));
  return true;
}

}  // namespace

void FaceTracker::calcShape3D(const cv::Mat_<float>& shape2D, cv::Mat_<float>& shape3DOut,
                              cv::Mat_<float>& poseInOut) {
  if (!model().hasModel3D) return;
  PoseTerms terms;
  if (!readPose(poseInOut, terms)) return;
  // Every early return before the end leaves shape3DOut unwritten.
  if (shape2D.empty() || shape2D.cols != 1) return;

  const LinearModel& deformation = model().deformationModel3D;
  const cv::Mat_<float>& reference = model().referenceModel3D.mean;
  const int landmarks = shape2D.rows / 2;
  const bool withIndices = !model().shape3DIndices.empty();
  int m = 0;
  if (withIndices) {
    if (!validIndexList(model().shape3DIndices, landmarks)) return;
    m = model().shape3DIndices.rows;
  } else if (shape2D.rows == 2 * kLandmarks66 || shape2D.rows == 2 * kLandmarks66 + 1) {
    m = kLandmarks66 - kFirstFittedLandmark;
  } else {
    return;
  }
  if (deformation.empty() || !deformation.consistent() || deformation.mean.rows != 3 * m) return;
  // The output starts as a copy of the reference, so it needs a point for each landmark.
  if (reference.cols != 1 || !reference.isContinuous() || reference.rows < 3 * landmarks) return;
  const int k = deformation.modes();

  // 2D subset, interleaved.
  subset2D_.create(2 * m, 1);
  for (int j = 0; j < m; ++j) {
    const int i = withIndices ? model().shape3DIndices(j, 0) : kFirstFittedLandmark + j;
    subset2D_(2 * j) = shape2D(2 * i);
    subset2D_(2 * j + 1) = shape2D(2 * i + 1);
  }

  const auto backProjectSubset = [&](const PoseTerms& p) {
    float* s = subset3D_.ptr<float>(0);
    // The same three floats are passed as both the input and the output point of backProject.
    for (int j = 0; j < m; ++j) backProject(p, subset2D_(2 * j), subset2D_(2 * j + 1), s + 3 * j, s + 3 * j);
  };

  // The subset starts at the model mean, giving the first back-projection a shape to work from.
  deformation.mean.copyTo(subset3D_);
  if (k > 0) {
    params3D_.create(k, 1);
    params3D_.setTo(0.f);
  }
  // The poses of the iterations alternate between two kept buffers.
  cv::Mat_<float> fittedPose = poseInOut;
  int nextSlot = 0;
  int iterations = 0;
  for (int it = 0; it < kMaxFitIterations; ++it) {
    iterations = it + 1;
    if (!readPose(fittedPose, terms)) return;
    backProjectSubset(terms);

    if (k > 0) {
      projectParameters(deformation, subset3D_, params3D_);
      deformation.clamp(params3D_, kParameterClampFactor);
    }
    // Convergence is tested from the second round, against the parameters kept in the round
    // before; with no modes the change is 0, so the second round always stops.
    if (it >= 1) {
      const double change = k > 0 ? cv::norm(params3D_, previousParams3D_, cv::NORM_L2) : 0.0;
      if (change < kConvergence) break;
    }
    if (k > 0) {
      reconstructShape(deformation, params3D_, subset3D_);
      params3D_.copyTo(previousParams3D_);
    } else {
      // Without modes the shape resets to the mean each round, and only the pose is refined.
      deformation.mean.copyTo(subset3D_);
    }

    // The pose fit takes all x values, then all y, then all z.
    planar3D_.create(3 * m, 1);
    for (int j = 0; j < m; ++j) {
      planar3D_(j) = subset3D_(3 * j);
      planar3D_(m + j) = subset3D_(3 * j + 1);
      planar3D_(2 * m + j) = subset3D_(3 * j + 2);
    }
    cv::Mat_<float>& next = fitPose_[nextSlot];
    // If the slot about to be written still shares data with this round's pose, releasing it makes
    // calcPoseInto allocate fresh storage.
    if (next.data != nullptr && next.data == fittedPose.data) next.release();
    // A degenerate fit must not replace a usable pose.
    if (!model().posePredictor.calcPoseInto(subset2D_, planar3D_, poseWorkspace_, next) || !usablePose(next)) return;
    // Only a pose that passed calcPoseInto and usablePose replaces fittedPose.
    fittedPose = next;
    nextSlot = 1 - nextSlot;
  }

  if (!readPose(fittedPose, terms)) return;
  backProjectSubset(terms);

  // Points beyond the landmark count keep their reference values.
  reference.copyTo(fit3D_);
  float* out = fit3D_.ptr<float>(0);
  const float* s = subset3D_.ptr<float>(0);
  if (withIndices) {
    // Flags which landmarks received fitted points; every other landmark is back-projected from
    // its 2D position.
    fittedLandmark_.assign(static_cast<std::size_t>(landmarks), 0);
    for (int j = 0; j < m; ++j) {
      const int i = model().shape3DIndices(j, 0);
      std::copy(s + 3 * j, s + 3 * j + 3, out + 3 * i);
      fittedLandmark_[static_cast<std::size_t>(i)] = 1;
    }
    for (int i = 0; i < landmarks; ++i) {
      if (fittedLandmark_[static_cast<std::size_t>(i)]) continue;
      backProject(terms, shape2D(2 * i), shape2D(2 * i + 1), out + 3 * i, out + 3 * i);
    }
  } else {
    for (int i = kFirstFittedLandmark; i < kLandmarks66; ++i) {
      std::copy(s + 3 * (i - kFirstFittedLandmark), s + 3 * (i - kFirstFittedLandmark) + 3, out + 3 * i);
    }
    // The contour landmarks are back-projected in place, starting from the reference point already
    // copied there.
    for (int i = 0; i < kFirstFittedLandmark; ++i) {
      backProject(terms, shape2D(2 * i), shape2D(2 * i + 1), out + 3 * i, out + 3 * i);
    }
  }
  if (!allFinite(fit3D_)) return;

  storeCopy(shape3DOut, fit3D_);
  storeCopy(poseInOut, fittedPose);
  // Counts rounds run, including the one that met the convergence test.
  shape3DIterations_ = iterations;
}

cv::Mat_<float> FaceTracker::frontalFit(const cv::Mat_<float>& face3D) {
  const int n = static_cast<int>(face3D.total() / 3);
  if (n < 3 || face3D.cols != 1) return cv::Mat_<float>();
  // Any scale and position will do: the fit undoes them. These resemble a face
  // in a VGA frame, where the fit is tuned.
  float lo = face3D(0), hi = face3D(0);
  for (int i = 0; i < n; ++i) {
    lo = std::min(lo, face3D(3 * i));
    hi = std::max(hi, face3D(3 * i));
  }
  // The x extent is scaled to 200 px; x from -50 to 50 gives s = 2, and a flat x extent keeps s =
  // 1.
  const float s = hi > lo ? 200.f / (hi - lo) : 1.f;
  cv::Mat_<float> shape2D(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    // Centred at (320, 240), the middle of a 640 x 480 frame.
    shape2D(2 * i) = 320.f + s * face3D(3 * i);
    shape2D(2 * i + 1) = 240.f + s * face3D(3 * i + 1);
  }
  preparePose();
  cv::Mat_<float> pose, fitted;
  // Without a starting pose from the predictor, an empty matrix is returned.
  if (!model().posePredictor.poseInto(shape2D, pose)) return fitted;
  calcShape3D(shape2D, fitted, pose);
  return fitted;
}

void FaceTracker::calcGaze(const cv::Mat_<float>& shape3DIn, const cv::Mat_<float>& poseIn,
                           cv::Point_<float> firstEye, cv::Point_<float> secondEye,
                           cv::Point3_<float>& firstGaze, cv::Point3_<float>& secondGaze) const {
  PoseTerms pose;
  if (!readPose(poseIn, pose)) return;
  if (shape3DIn.empty() || shape3DIn.cols != 1 || !shape3DIn.isContinuous()) return;

  EyeSphere first, second;
  // The corner order does not affect the fallback sphere, which depends only on the corners'
  // midpoint and distance.
  if (!eyeSphere(shape3DIn, model().firstEyeIndices, layout::kFirstOuterEyeCorner, layout::kFirstInnerEyeCorner, first))
    return;
  if (!eyeSphere(shape3DIn, model().secondEyeIndices, layout::kSecondInnerEyeCorner, layout::kSecondOuterEyeCorner,
                 second))
    return;

  // A failed eye keeps its previous gaze value; the other eye is still computed.
  eyeGaze(first, pose, firstEye, firstGaze);
  eyeGaze(second, pose, secondEye, secondGaze);
}

}  // namespace zeq

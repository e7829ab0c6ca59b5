/*
 * Trains the eye-centre stages one at a time against the engine itself. Each round saves the model
 * with the stages so far to a scratch file. collectRuns loads one engine per thread from that file
 * and tracks each start as a single frame. It then records the engine's eye points, the iris
 * labels and the descriptor, all in the normalised frame of that update. fitStage ridge-fits a
 * per-eye local regressor and then a per-eye mixing of the local predictions, choosing each
 * strength on the tuning runs. trainEyeStages keeps a stage only while its tuning gain is large
 * enough, or while fewer than minStages are kept.
 */
#include "EyeTrainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <Eigen/Dense>

#include "ShapeModelBuilder.h"
#include "Trainer.h"
#include "engine/regression/geometry.h"
#include "engine/tracking/EyeCentres.h"

namespace zeq {
namespace train {

namespace {

constexpr int kEyeRows = 4;  // x1, y1, x2, y2

// One start after the eye stages so far, in the normalised frame of its update.
struct EyeRun {
  bool tune = false;
  // Holds 2 * f floats: eye 0's block followed by eye 1's.
  std::vector<float> descriptor;  // both eyes' blocks at e
  // The engine's eye centres after the update, mapped into the normalised frame by T.
  float e[kEyeRows];
  // The labelled iris centres mapped by the same T.
  float truth[kEyeRows];
  // Eye widths of the truth shape in the normalised frame. Errors are divided by them.
  float width[2];
  // A weight of zero keeps the run out of every fit, but it still counts in meanError.
  float weight[2];
};

bool labelsOf(const Photo& p, const std::map<std::string, IrisLabel>& labels, IrisLabel& out) {
  const auto it = labels.find(photoStem(p.name));
  if (it == labels.end()) return false;
  // Mirrored photos get labels flipped about the grey image's width, with the eyes swapped.
  out = p.mirrored ? mirroredIris(it->second, p.grey.cols) : it->second;
  return true;
}

cv::Point2f mapped(const cv::Matx23f& T, cv::Point2f p) {
  return cv::Point2f(T(0, 0) * p.x + T(0, 1) * p.y + T(0, 2), T(1, 0) * p.x + T(1, 1) * p.y + T(1, 2));
}

// The image -> normalised-frame similarity of the update that starts from
// `start`: the view its pose chooses, and for a blend the frontal frame.
bool frameOf(FaceTracker& e, const cv::Mat_<float>& start, cv::Matx23f& T) {
  const cv::Mat_<float> pose = e.editModel().posePredictor.calcPose(start);
  if (pose.total() != 6) return false;
  const FaceTracker::ViewChoice v = FaceTracker::chooseView(FaceTracker::viewYawDegrees(pose));
  // A side view takes the negative- or positive-yaw model and cascade by the sign of v.side.
  const bool side = !v.frontal;
  const LinearModel& model = side ? (v.side < 0 ? e.model().negativeYawShapeModel : e.model().positiveYawShapeModel)
                                  : e.model().frontalShapeModel;
  const std::vector<LinearShapeRegressor>& cascade =
      side ? (v.side < 0 ? e.model().negativeYawRegressors : e.model().positiveYawRegressors)
           : e.model().frontalRegressors;
  cv::Mat_<float> parameters, regularised;
  return FaceTracker::alignToView(start, model, cascade, parameters, regularised, T);
}

// Runs every start through an engine loaded from modelPath (the stages so far
// included) as the first tracked frame after a placement, smoothing off.
std::vector<EyeRun> collectRuns(const std::string& modelPath, const std::vector<Photo>& photos,
                                const std::vector<EyeStart>& starts, const std::map<std::string, IrisLabel>& labels,
                                const EyeTrainOptions& opt, int& blockLength) {
  // Each worker gets its own engine because start and update change engine state. If any load
  // fails, no runs are returned.
  std::vector<std::unique_ptr<FaceTracker>> engines;
  for (int t = 0; t < opt.threads; ++t) {
    engines.push_back(std::make_unique<FaceTracker>());
    if (engines.back()->load(modelPath.c_str()) != 0) return {};
    engines.back()->smoothing = false;
  }
  // All engines load the same file, so the block length of the first engine holds for all.
  blockLength = engines[0]->feature.blockLength();
  const int f = blockLength;
  std::vector<std::vector<EyeRun>> perThread(opt.threads);
  parallelRange(static_cast<int>(starts.size()), opt.threads, [&](int t, int i) {
    const EyeStart& s = starts[i];
    const Photo& p = photos[s.photo];
    IrisLabel label;
    // update is given the raw pixel pointer, so only continuous 8-bit single-channel images are
    // used.
    if (!labelsOf(p, labels, label) || !p.grey.isContinuous() || p.grey.type() != CV_8UC1) return;
    FaceTracker& e = *engines[t];
    cv::Matx23f T;
    if (!frameOf(e, s.start, T)) return;
    // The start is cloned so the engine works on its own matrix and not the shared one.
    if (!e.start(s.start.clone())) return;
    // Only an update that returns 1 and yields exactly two eye points is used.
    if (e.update(p.grey.data, p.grey.cols, p.grey.rows) != 1 || e.eyePoints.size() != 2) return;
    EyeRun run;
    run.tune = p.tune;
    cv::Mat_<float> eyes(kEyeRows, 1);
    // The truth shape goes into the same frame, so eye widths and eye errors share one unit.
    const cv::Mat_<float> truth = geo::transform2d(p.truth, cv::Mat_<float>(T));
    for (int k = 0; k < 2; ++k) {
      const cv::Point2f a = mapped(T, e.eyePoints[k]), b = mapped(T, label.centre[k]);
      eyes(2 * k) = run.e[2 * k] = a.x;
      eyes(2 * k + 1) = run.e[2 * k + 1] = a.y;
      run.truth[2 * k] = b.x;
      run.truth[2 * k + 1] = b.y;
      run.width[k] = static_cast<float>(eyeWidth(truth, k));
      run.weight[k] = label.inside[k] ? 1.f : opt.outsideWeight;
    }
    // The negated comparison also zeroes the weights when the fit error is NaN.
    if (!(normalisedError(e.shape, p.truth) <= opt.maxFitError)) run.weight[0] = run.weight[1] = 0.f;
    if (!(run.width[0] > 0) || !(run.width[1] > 0)) return;
    cv::Mat_<float> d;
    // The descriptor is sampled at the engine's own eye points, just as it will be at run time.
    e.feature.extract(d, eyes);
    if (d.rows != 2 * f || d.cols != 1) return;
    run.descriptor.assign(d.begin(), d.end());
    // Per-thread lists avoid locking. The merged runs are grouped by thread, not in start order.
    perThread[t].push_back(std::move(run));
  });
  std::vector<EyeRun> runs;
  for (auto& list : perThread)
    for (auto& r : list) runs.push_back(std::move(r));
  return runs;
}

double eyeError(const float* e, const EyeRun& r, int k) {
  // Distance in eye widths. For example, an eye 3 units off with a width of 30 gives 0.1.
  return std::hypot(double(e[2 * k]) - r.truth[2 * k], double(e[2 * k + 1]) - r.truth[2 * k + 1]) / r.width[k];
}

// Mean error in eye widths over both eyes of the tuning (or fitting) runs.
double meanError(const std::vector<EyeRun>& runs, bool tune) {
  double sum = 0;
  long n = 0;
  for (const auto& r : runs) {
    if (r.tune != tune) continue;
    for (int k = 0; k < 2; ++k) {
      sum += eyeError(r.e, r, k);
      ++n;
    }
  }
  // The result is NaN when the chosen set has no runs.
  return n ? sum / n : NAN;
}

// The floor keeps the ridge scale above zero when the moments are all zero.
double meanDiagonal(const Eigen::MatrixXd& m) { return std::max(m.trace() / m.rows(), 1e-12); }

// Weighted moments (x x^T, x y^T, y^T y) of one eye's rows, fitting and tuning apart.
struct EyeMoments {
  Eigen::MatrixXd xx, xy;
  double yy = 0;
  EyeMoments(int p, int m) : xx(Eigen::MatrixXd::Zero(p, p)), xy(Eigen::MatrixXd::Zero(p, m)) {}
  void add(const Eigen::MatrixXf& x, const Eigen::MatrixXf& y) {
    xx.noalias() += (x.transpose() * x).cast<double>();
    xy.noalias() += (x.transpose() * y).cast<double>();
    yy += static_cast<double>(y.squaredNorm());
  }
};

// Fills the moments of eye k from rows made by row(run, x, y) (x and y are
// written in place), each weighted by the run's weight of that eye.
template <typename Row>
void eyeMoments(const std::vector<EyeRun>& runs, int k, int p, int m, Row&& row, EyeMoments& fit, EyeMoments& tune) {
  // Rows are buffered 512 at a time, and a partial block is flushed at the end of each set.
  const int block = 512;
  Eigen::MatrixXf x(block, p), y(block, m);
  for (int s = 0; s < 2; ++s) {
    const bool tuneSet = s == 1;
    int fill = 0;
    auto flush = [&] {
      if (fill) (tuneSet ? tune : fit).add(x.topRows(fill), y.topRows(fill));
      fill = 0;
    };
    for (const auto& r : runs) {
      // Runs from the other set are skipped, and so are zero or NaN weights.
      if (r.tune != tuneSet || !(r.weight[k] > 0)) continue;
      Eigen::VectorXf xr(p), yr(m);
      row(r, xr, yr);
      // Scaling by the square root of the weight makes each product in the moments carry the
      // weight once.
      const float w = std::sqrt(r.weight[k]);
      x.row(fill) = w * xr.transpose();
      y.row(fill) = w * yr.transpose();
      if (++fill == block) flush();
    }
    flush();
  }
}

// The ridge solution with the strength (relative to the mean diagonal) that
// does best on the tuning moments.
Eigen::MatrixXd bestRidge(const EyeMoments& fit, const EyeMoments& tune, const std::vector<double>& strengths,
                          const Eigen::MatrixXd& prior, double& chosen) {
  // Strengths are relative to the mean diagonal of the fitting moments, so one list serves any
  // descriptor scale.
  const double scale = meanDiagonal(fit.xx);
  double best = INFINITY;
  // If no loss beats infinity, for example if all are NaN, the first strength is kept. Ties keep
  // the earlier one.
  chosen = strengths.front();
  for (double a : strengths) {
    const double loss = ridgeLoss(tune.xx, tune.xy, tune.yy, ridgeSolve(fit.xx, fit.xy, a * scale, 1, prior));
    if (loss < best) {
      best = loss;
      chosen = a;
    }
  }
  return ridgeSolve(fit.xx, fit.xy, chosen * scale, 1, prior);
}

// One stage: per eye, a ridge regressor from its descriptor block to its
// displacement; then per eye a ridge mixing of [local predictions; eyes -
// reference; 1] pulled towards the eye's own local prediction.
LinearShapeRegressor fitStage(const std::vector<EyeRun>& runs, const cv::Mat_<float>& reference, int f,
                              double& tuneAfter) {
  LinearShapeRegressor stage;
  stage.referenceShape = reference.clone();
  stage.featureMatrix.create(kEyeRows, f);
  stage.offset.create(kEyeRows, 1);
  stage.mixMatrix.create(kEyeRows, 2 * kEyeRows + 1);
  const std::vector<double> alphas = {1e-3, 3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0, 3.0};
  for (int k = 0; k < 2; ++k) {
    // There are f + 1 inputs: the eye's descriptor block and a constant 1 whose weight becomes the
    // offset.
    EyeMoments fit(f + 1, 2), tune(f + 1, 2);
    eyeMoments(runs, k, f + 1, 2, [&](const EyeRun& r, Eigen::VectorXf& x, Eigen::VectorXf& y) {
      for (int j = 0; j < f; ++j) x(j) = r.descriptor[k * f + j];
      x(f) = 1.f;
      // The target is the displacement from the engine's eye point to the labelled centre.
      y(0) = r.truth[2 * k] - r.e[2 * k];
      y(1) = r.truth[2 * k + 1] - r.e[2 * k + 1];
    }, fit, tune);
    double alpha = 0;
    const Eigen::MatrixXd w = bestRidge(fit, tune, alphas, Eigen::MatrixXd(), alpha);
    for (int c = 0; c < 2; ++c) {
      for (int j = 0; j < f; ++j) stage.featureMatrix(2 * k + c, j) = static_cast<float>(w(j, c));
      stage.offset(2 * k + c) = static_cast<float>(w(f, c));
    }
    // fit.xx(f, f) sums the squared weighted constant column, that is the summed weights. This
    // equals the row count only when every weight is 1.
    std::printf("    eye %d: %ld fitting rows, local ridge %.0e\n", k + 1, static_cast<long>(fit.xx(f, f)), alpha);
  }
  // Local predictions as the engine forms them (the offset included).
  const Eigen::MatrixXf F = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      stage.featureMatrix.ptr<float>(0), kEyeRows, f);
  auto inputs = [&](const EyeRun& r, Eigen::VectorXf& x) {
    for (int k = 0; k < 2; ++k) {
      const Eigen::Map<const Eigen::VectorXf> block(r.descriptor.data() + k * f, f);
      for (int c = 0; c < 2; ++c) x(2 * k + c) = F.row(2 * k + c).dot(block) + stage.offset(2 * k + c);
    }
    // Eye positions relative to the reference eye centres.
    for (int j = 0; j < kEyeRows; ++j) x(kEyeRows + j) = r.e[j] - reference(j);
    x(2 * kEyeRows) = 1.f;
  };
  // Nine inputs: four local predictions, four offsets from the reference, and a constant.
  const int z = 2 * kEyeRows + 1;
  const std::vector<double> betas = {1e-4, 1e-3, 1e-2, 0.1, 1.0};
  for (int k = 0; k < 2; ++k) {
    EyeMoments fit(z, 2), tune(z, 2);
    eyeMoments(runs, k, z, 2, [&](const EyeRun& r, Eigen::VectorXf& x, Eigen::VectorXf& y) {
      inputs(r, x);
      y(0) = r.truth[2 * k] - r.e[2 * k];
      y(1) = r.truth[2 * k + 1] - r.e[2 * k + 1];
    }, fit, tune);
    Eigen::MatrixXd prior = Eigen::MatrixXd::Zero(z, 2);
    // The prior passes only eye k's own two local predictions through. A strong ridge pulls the
    // mix towards using them unchanged.
    prior(2 * k, 0) = prior(2 * k + 1, 1) = 1.0;
    double beta = 0;
    const Eigen::MatrixXd w = bestRidge(fit, tune, betas, prior, beta);
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < z; ++j) stage.mixMatrix(2 * k + c, j) = static_cast<float>(w(j, c));
    std::printf("    eye %d: mix ridge %.0e\n", k + 1, beta);
  }
  stage.refreshCopies();

  // The tuning error after this stage, applied as the engine applies it.
  const Eigen::MatrixXf mix = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      stage.mixMatrix.ptr<float>(0), kEyeRows, z);
  double sum = 0;
  long n = 0;
  for (const auto& r : runs) {
    if (!r.tune) continue;
    Eigen::VectorXf x(z);
    inputs(r, x);
    // The engine's step for these inputs, added to the eye points to give the moved centres scored
    // below.
    const Eigen::VectorXf step = mix * x;
    float moved[kEyeRows];
    for (int j = 0; j < kEyeRows; ++j) moved[j] = r.e[j] + step(j);
    for (int k = 0; k < 2; ++k) {
      sum += eyeError(moved, r, k);
      ++n;
    }
  }
  tuneAfter = n ? sum / n : NAN;
  return stage;
}

}  // namespace

bool trainEyeStages(FaceTracker& model, const std::vector<Photo>& photos, const std::vector<EyeStart>& starts,
                    const std::map<std::string, IrisLabel>& labels, const EyeTrainOptions& opt) {
  const auto begin = std::chrono::steady_clock::now();
  auto seconds = [&begin] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  // The reference eye centres come from the first frontal regressor's reference shape, so at least
  // one frontal regressor is needed.
  if (model.model().frontalRegressors.empty()) return false;
  cv::Point2f first, second;
  if (!eyeCentres(model.model().frontalRegressors[0].referenceShape, model.model().firstEyeIndices,
                  model.model().secondEyeIndices, first, second))
    return false;
  const cv::Mat_<float> reference = (cv::Mat_<float>(kEyeRows, 1) << first.x, first.y, second.x, second.y);

  // Earlier eye stages are discarded, and each round below saves the model with the stages
  // accepted so far.
  model.editModel().eyeRegressors.clear();
  for (int k = 0; k < opt.maxStages; ++k) {
    if (model.save(opt.scratchPath.c_str()) != 0) {
      std::printf("cannot write the scratch model %s\n", opt.scratchPath.c_str());
      return false;
    }
    int f = 0;
    // Runs are collected again each round, because the stage just added changes the engine's eye
    // points.
    const std::vector<EyeRun> runs = collectRuns(opt.scratchPath, photos, starts, labels, opt, f);
    if (runs.empty() || f <= 0) {
      std::printf("no start gave eye centres\n");
      return false;
    }
    long tuneRuns = 0;
    for (const auto& r : runs) tuneRuns += r.tune;
    const double before = meanError(runs, true);
    std::printf("  eye stage %d (%.0f s): %zu runs (%ld tuning) with eye centres of %zu starts; error in eye widths "
                "before the stage: fitting %.4f, tuning %.4f\n",
                k, seconds(), runs.size(), tuneRuns, starts.size(), meanError(runs, false), before);
    double after = 0;
    LinearShapeRegressor stage = fitStage(runs, reference, f, after);
    // A relative gain: before 0.10 and after 0.09 give 10%. The floor on before avoids dividing by
    // zero.
    const double gain = (before - after) / std::max(before, 1e-9);
    std::printf("  eye stage %d: tuning error %.4f -> %.4f (gain %.1f %%)\n", k, before, after, 100 * gain);
    std::fflush(stdout);
    // The stage is kept while k is below minStages. After that, a gain below stageGainStop drops
    // it and ends training.
    if (k >= opt.minStages && gain < opt.stageGainStop) {
      std::printf("  dropping eye stage %d (gain below %.1f %%)\n", k, 100 * opt.stageGainStop);
      break;
    }
    model.editModel().eyeRegressors.push_back(stage);
  }
  // The scratch model is removed once the loop ends, whether by the stage limit or by a dropped
  // stage.
  std::remove(opt.scratchPath.c_str());
  std::printf("  %zu eye stages in %.0f s\n", model.model().eyeRegressors.size(), seconds());
  return !model.model().eyeRegressors.empty();
}

std::vector<EyeStart> eyeStarts(const Trainer& trainer, const std::vector<Photo>& photos,
                                const std::map<std::string, IrisLabel>& labels) {
  std::vector<EyeStart> out;
  for (const Sample& s : trainer.samples()) {
    // Only detection and tracking starts without an occluder are used, on strong, unaltered photos
    // that have iris labels.
    if (s.kind != kDetectionStart && s.kind != kTrackingStart) continue;
    if (s.occluder.kind != Occluder::kNone) continue;
    const Photo& p = photos[s.photo];
    if (!p.strong || p.altered || !labels.count(photoStem(p.name))) continue;
    out.push_back({s.photo, s.start});
  }
  return out;
}

bool addEyeStages(FaceTracker& model, const Trainer& trainer, const std::vector<Photo>& photos,
                  const std::string& irisPath, const EyeTrainOptions& opt) {
  std::map<std::string, IrisLabel> labels;
  if (!readIrisLabels(irisPath, labels)) {
    std::printf("cannot read iris labels from %s\n", irisPath.c_str());
    return false;
  }
  const std::vector<EyeStart> starts = eyeStarts(trainer, photos, labels);
  std::printf("eye stages: %zu labelled photos, %zu starts\n", labels.size(), starts.size());
  if (!trainEyeStages(model, photos, starts, labels, opt)) {
    std::printf("no eye stages trained\n");
    return false;
  }
  return true;
}

}  // namespace train
}  // namespace zeq

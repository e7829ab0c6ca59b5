// Per-frame engine costs on the normalised 128 x 128 face image with 66
// landmarks and the default descriptor parameters, single-threaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/pose/FacePosePredictor.h"
#include "engine/descriptor/Feature.h"
#include "engine/motion/SparseFlowLK.h"
#include "engine/regression/LinearShapeClassifier.h"
#include "engine/regression/LinearShapeRegressor.h"

namespace {

using zeq::FacePosePredictor;
using zeq::Feature;
using zeq::LinearShapeClassifier;
using zeq::LinearShapeRegressor;
using zeq::SparseFlowLK;

// Shapes hold this many landmarks as one column of 2 * 66 = 132 floats, interleaved as x0, y0, x1,
// y1, and so on, which is the layout read back when the flow points are built.
constexpr int kLandmarks = 66;
// The face drawing is centred on (64, 64), half of this side; BM_CalcPose also centres its shape
// there.
constexpr int kSide = 128;

// Smooth face-like image: a bright ellipse on a dark background with darker eyes
// and mouth, plus mild noise so that every pixel has a gradient.
cv::Mat faceImage() {
  // Built in float so that the added noise can take values below 0 or above 255; the later
  // conversion to 8 bits clamps them.
  cv::Mat_<float> img(kSide, kSide, 60.f);
  cv::ellipse(img, cv::Point(64, 64), cv::Size(40, 52), 0, 0, 360, cv::Scalar(170), -1);
  cv::circle(img, cv::Point(48, 54), 6, cv::Scalar(70), -1);
  cv::circle(img, cv::Point(80, 54), 6, cv::Scalar(70), -1);
  cv::ellipse(img, cv::Point(64, 92), cv::Size(14, 5), 0, 0, 360, cv::Scalar(90), -1);
  cv::Mat_<float> noise(kSide, kSide);
  // The fixed seed gives the same image on every run, so timings stay comparable between runs.
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 6.0);
  img += noise;
  cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
  cv::Mat out;
  img.convertTo(out, CV_8U);
  return out;
}

// Each coordinate is drawn uniformly in [lo, hi). With 24 and 104, every landmark sits at least 24
// pixels inside the 128-pixel image.
cv::Mat_<float> randomShape(cv::RNG& rng, float lo, float hi) {
  cv::Mat_<float> s(2 * kLandmarks, 1);
  rng.fill(s, cv::RNG::UNIFORM, lo, hi);
  return s;
}

cv::Mat_<float> randomMatrix(cv::RNG& rng, int rows, int cols, float scale) {
  cv::Mat_<float> m(rows, cols);
  rng.fill(m, cv::RNG::UNIFORM, -scale, scale);
  return m;
}

// All benchmarks share this fixture. The constructor runs setup on the image, so extract and
// predict always find a prepared feature.
struct Fixture {
  cv::Mat image = faceImage();
  cv::Mat_<float> shape;
  Feature feature;

  Fixture() {
    cv::RNG rng(11);
    shape = randomShape(rng, 24.f, 104.f);
    feature.setup(image);
  }
};

Fixture& fixture() {
  // A function-local static is built once, on the first call, and is then reused by every later
  // benchmark.
  static Fixture f;
  return f;
}

void BM_FeatureSetup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Setup runs again on the same image, so the shared feature is left in the same prepared state
    // for the benchmarks that follow.
    f.feature.setup(f.image);
    benchmark::DoNotOptimize(f.feature.cellHist.data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FeatureSetup)->Unit(benchmark::kMicrosecond);

void BM_FeatureExtract(benchmark::State& state) {
  Fixture& f = fixture();
  cv::Mat_<float> descriptor;
  for (auto _ : state) {
    // The descriptor matrix is kept across iterations, so after the first call extract can refill
    // the same storage.
    f.feature.extract(descriptor, f.shape);
    benchmark::DoNotOptimize(descriptor.data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FeatureExtract)->Unit(benchmark::kMicrosecond);

// The flow of the 66 landmarks between two frames as the tracker runs it (two
// levels, window 15, starting guesses), with each kernel: 0 the widest this
// processor has, 1 the 128-bit one, 2 OpenCV's own Lucas-Kanade.
void BM_SparseFlow(benchmark::State& state) {
  cv::Mat prev;
  // Enlarged to 256 so that landmarks drawn from 48 to 208 keep the 15 x 15 window inside the
  // image on both levels.
  cv::resize(faceImage(), prev, cv::Size(256, 256));
  cv::Mat next;
  // The next frame is the previous one shifted by 1.3 px right and 0.7 px up, a sub-pixel motion
  // for the flow to recover.
  cv::warpAffine(prev, next, cv::Matx23f(1.f, 0.f, 1.3f, 0.f, 1.f, -0.7f), prev.size());
  SparseFlowLK::Settings settings;
  settings.winSize = cv::Size(15, 15);
  settings.maxLevel = 1;
  settings.criteria = cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 5, 0.01);
  settings.flags = cv::OPTFLOW_USE_INITIAL_FLOW;
  std::vector<cv::Mat> prevPyr, nextPyr;
  // Both pyramids are built once, before the loop, so only the flow itself is timed.
  cv::buildOpticalFlowPyramid(prev, prevPyr, settings.winSize, settings.maxLevel, false);
  cv::buildOpticalFlowPyramid(next, nextPyr, settings.winSize, settings.maxLevel, false);
  cv::RNG rng(17);
  const cv::Mat_<float> shape = randomShape(rng, 48.f, 208.f);
  std::vector<cv::Point2f> prevPts(kLandmarks), nextPts;
  for (int i = 0; i < kLandmarks; ++i) prevPts[i] = cv::Point2f(shape(2 * i), shape(2 * i + 1));
  std::vector<unsigned char> status;
  std::vector<float> err;
  const int which = static_cast<int>(state.range(0));
  // For argument 2 this object is still built but is never called, because the condition below
  // short-circuits.
  SparseFlowLK flow(which == 0 ? SparseFlowLK::Kernel::Widest : SparseFlowLK::Kernel::Portable);
  const cv::Ptr<cv::SparsePyrLKOpticalFlow> opencv = cv::SparsePyrLKOpticalFlow::create(
      settings.winSize, settings.maxLevel, settings.criteria, settings.flags, settings.minEigThreshold);
  for (auto _ : state) {
    // With OPTFLOW_USE_INITIAL_FLOW the contents of nextPts are the starting guess. Resetting them
    // means every iteration starts from the same guess instead of the previous result.
    nextPts = prevPts;
    // When the chosen kernel's calc returns false, OpenCV's pyramidal Lucas-Kanade runs in its
    // place on the same inputs.
    if (which == 2 || !flow.calc(prevPyr, nextPyr, prevPts, nextPts, status, err, settings))
      opencv->calc(prevPyr, nextPyr, prevPts, nextPts, status, err);
    benchmark::DoNotOptimize(nextPts.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SparseFlow)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_RegressorPredictLocalWithShapeAligned(benchmark::State& state) {
  Fixture& f = fixture();
  const int n2 = 2 * kLandmarks;
  // D is the full descriptor length: 66 blocks of blockLength values each.
  const int D = kLandmarks * f.feature.blockLength();
  cv::RNG rng(13);
  LinearShapeRegressor written;
  written.referenceShape = randomShape(rng, 30.f, 98.f);
  written.mixMatrix = randomMatrix(rng, n2, 4 * kLandmarks + 1, 0.01f);
  written.featureMatrix = randomMatrix(rng, n2, f.feature.blockLength(), 0.01f);
  written.offset = randomMatrix(rng, n2, 1, 0.01f);

  // Through the record, so that the stage carries the copies that reading makes.
  LinearShapeRegressor stage;
  FILE* tmp = std::tmpfile();
  // The stage counts as built only if every step succeeds: the file opens, the write returns 0,
  // the rewind works and the read returns 0. The file is closed in every case.
  const bool ok = tmp && written.write(tmp) == 0 && std::fseek(tmp, 0, SEEK_SET) == 0 && stage.read(tmp) == 0;
  if (tmp) std::fclose(tmp);
  // mode() must classify the sizes read back, here a 265-column mix matrix, as LocalWithShape;
  // otherwise the benchmark skips instead of timing another path.
  if (!ok || stage.mode(kLandmarks, D) != LinearShapeRegressor::Mode::LocalWithShape) {
    state.SkipWithError("could not build a local-with-shape stage");
    return;
  }
  for (auto _ : state) {
    cv::Mat_<float> updated = stage.predict(f.feature, f.shape, true);
    benchmark::DoNotOptimize(updated.data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegressorPredictLocalWithShapeAligned)->Unit(benchmark::kMicrosecond);

void BM_ClassifierPredict(benchmark::State& state) {
  Fixture& f = fixture();
  cv::RNG rng(17);
  LinearShapeClassifier classifier;
  classifier.referenceShape = randomShape(rng, 30.f, 98.f);
  classifier.mixMatrix = randomMatrix(rng, kLandmarks, kLandmarks, 0.1f);
  classifier.featureMatrix = randomMatrix(rng, kLandmarks, f.feature.blockLength(), 0.1f);
  classifier.offset = randomMatrix(rng, kLandmarks, 1, 0.1f);
  // The classifier is given one row per landmark; the size check is done before timing so that a
  // mismatch skips the run.
  if (!classifier.isValidFor(kLandmarks, kLandmarks * f.feature.blockLength())) {
    state.SkipWithError("classifier does not accept these sizes");
    return;
  }
  for (auto _ : state) {
    cv::Mat_<float> scores = classifier.predict(f.feature, f.shape);
    benchmark::DoNotOptimize(scores.data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClassifierPredict)->Unit(benchmark::kMicrosecond);

void BM_CalcPose(benchmark::State& state) {
  FacePosePredictor pose;
  const int n = pose.numPoints();
  const cv::Mat_<float> ref = pose.referenceShape;
  // The planar reads below use a raw pointer to 3 * n floats, so the reference must be continuous
  // and at least that long.
  if (n != kLandmarks || ref.total() < static_cast<std::size_t>(3 * n) || !ref.isContinuous()) {
    state.SkipWithError("unexpected reference face");
    return;
  }
  // The reference face seen from the front, scaled into the normalised image,
  // with a little noise. The reference is stored planar: all x, all y, all z.
  const float* r = ref.ptr<float>();
  const auto xs = std::minmax_element(r, r + n);
  const auto ys = std::minmax_element(r + n, r + 2 * n);
  // Example: an x span of 2 and a y span of 1.5 give extent 2 and scale 40, so the wider span
  // becomes 80 px. A zero extent keeps the scale at 1 and avoids dividing by zero.
  const float extent = std::max(*xs.second - *xs.first, *ys.second - *ys.first);
  const float scale = extent > 0.f ? 80.f / extent : 1.f;
  cv::RNG rng(19);
  cv::Mat_<float> shape(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    // The centre of the bounding box maps to (64, 64), and each coordinate gets up to 0.5 px of
    // uniform noise.
    shape(2 * i) = 64.f + scale * (r[i] - 0.5f * (*xs.first + *xs.second)) + rng.uniform(-0.5f, 0.5f);
    shape(2 * i + 1) = 64.f + scale * (r[n + i] - 0.5f * (*ys.first + *ys.second)) + rng.uniform(-0.5f, 0.5f);
  }
  // One untimed call checks that this shape yields a pose, so the loop never times a failing fit.
  if (pose.calcPose(shape).empty()) {
    state.SkipWithError("no pose for the test shape");
    return;
  }
  for (auto _ : state) {
    cv::Mat_<float> p = pose.calcPose(shape);
    benchmark::DoNotOptimize(p.data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CalcPose)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Single-threaded figures: OpenCV's worker threads would otherwise split some
  // of the calls and hide their real cost.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  // Any argument left over after Google Benchmark has read its own flags ends the program with
  // status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

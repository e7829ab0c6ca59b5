/*
 * Trains the refinement stages that run after the model's linear cascades and writes them into a
 * copy of the model. For each stage, trainRefinement places sample points (random points over the
 * mean shape's widened box, or small discs around each landmark), and collect runs every kept
 * start through FaceTracker engines that carry the stages so far. It records per run the residual
 * to the truth and the pixels at the points. From that table it trains either boosted trees or
 * local binary trees with ridge-fitted leaves, and stops at the first stage that does not lower
 * the tuning error. writeRefinedModel saves the result and reads it back as a check.
 */
#include "RefinementTrainer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>

#include <Eigen/Dense>

#include "ShapeModelBuilder.h"
#include "engine/regression/geometry.h"
#include "engine/tracking/FaceTracker.h"

namespace zeq {
namespace train {

namespace {

// Length of one interleaved shape (x, y per landmark) and the row stride of StageData::residual.
constexpr int kN2 = 2 * kPoints;

// Where one stage's training stands: per run the residual to the truth
// (normalised frame), the pixels at the stage's sample points, and the
// interocular distance that normalises its error.
struct StageData {
  // Row i holds truth minus engine shape for run i, in the engine's normalised frame, starting at
  // i * kN2.
  std::vector<float> residual;        // runs x kN2
  // Row i starts at i * P and is filled by stage.sample for run i.
  std::vector<unsigned char> pixels;  // runs x P
  // Starts at 1 so that runs which fail keep a non-zero divisor; such runs are also left out of
  // fit and tune.
  std::vector<float> interocular;
  std::vector<unsigned char> ok;
  // Entries are run rows, i.e. positions in `used`, not indices into the samples.
  std::vector<int> fit, tune;         // usable runs of the fitting and the tuning photos
};

// Mean over the listed runs of (mean landmark distance / that run's interocular distance); for
// example residuals of (0.6, 0.8) at every landmark with interocular 50 give 1 / 50 = 0.02. NaN
// for no rows.
double meanError(const StageData& d, const std::vector<int>& rows) {
  if (rows.empty()) return NAN;
  double total = 0;
  for (int r : rows) {
    const float* e = &d.residual[static_cast<std::size_t>(r) * kN2];
    double sum = 0;
    for (int i = 0; i < kPoints; ++i) sum += std::hypot(e[2 * i], e[2 * i + 1]);
    total += sum / kPoints / d.interocular[r];
  }
  return total / rows.size();
}

// P points spread evenly over the mean shape's widened box, each tied to its
// nearest landmark (so that it moves with that landmark).
void placePoints(const cv::Mat_<float>& mean, const RefinementOptions& o, std::mt19937& rng, RegressionForest& f) {
  // Bounding box of the mean shape, started from the widest float range so that the first landmark
  // sets it.
  float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
  for (int i = 0; i < kPoints; ++i) {
    x0 = std::min(x0, mean(2 * i));
    x1 = std::max(x1, mean(2 * i));
    y0 = std::min(y0, mean(2 * i + 1));
    y1 = std::max(y1, mean(2 * i + 1));
  }
  // Padding is a fraction of the box size on each side: padding 0.1 and a box width of 100 widen
  // the x range by 10 on the left and 10 on the right.
  const float padX = static_cast<float>(o.padding) * (x1 - x0), padY = static_cast<float>(o.padding) * (y1 - y0);
  std::uniform_real_distribution<float> ux(x0 - padX, x1 + padX), uy(y0 - padY, y1 + padY);
  f.anchors.create(o.points, 1);
  f.offsets.create(o.points, 2);
  // Each point is stored as its nearest landmark plus an offset from that landmark in the mean
  // shape, so that sampling can follow the landmark as the shape moves.
  for (int p = 0; p < o.points; ++p) {
    const float x = ux(rng), y = uy(rng);
    int best = 0;
    float bestD = std::numeric_limits<float>::max();
    for (int i = 0; i < kPoints; ++i) {
      const float d = std::hypot(x - mean(2 * i), y - mean(2 * i + 1));
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    f.anchors(p) = best;
    f.offsets(p, 0) = x - mean(2 * best);
    f.offsets(p, 1) = y - mean(2 * best + 1);
  }
}

// Runs every kept start through the engine (linear cascades and the stages so
// far) and records what the next stage learns from.
StageData collect(const std::string& modelPath, const std::vector<Photo>& photos, const std::vector<Sample>& samples,
                  const std::vector<int>& used, const ShapeRefinement& sofar, const RegressionForest& stage,
                  int threads) {
  // One row per entry of `used`; runs whose fit fails keep ok = 0 and a zero residual.
  StageData d;
  const std::size_t N = used.size();
  const int P = stage.points();
  d.residual.assign(N * kN2, 0.f);
  d.pixels.assign(N * static_cast<std::size_t>(P), 0);
  d.interocular.assign(N, 1.f);
  d.ok.assign(N, 0);
  // One engine per thread, because each fit leaves its warped image in the engine and that image
  // is read straight after; each engine carries the stages trained so far.
  std::vector<std::unique_ptr<FaceTracker>> engines;
  for (int t = 0; t < threads; ++t) {
    engines.push_back(std::make_unique<FaceTracker>());
    engines.back()->load(modelPath.c_str());
    engines.back()->editModel().refinement = sofar;
  }
  // Each call writes only row i of the arrays, so threads need no locking.
  parallelRange(static_cast<int>(N), threads, [&](int t, int i) {
    const Sample& smp = samples[used[i]];
    const Photo& p = photos[smp.photo];
    FaceTracker& engine = *engines[t];
    cv::Mat_<float> s;
    cv::Matx23f T;
    if (!engine.fitStill(cv::Mat_<unsigned char>(p.grey), smp.start, s, T)) return;
    cv::Mat_<float> truth;
    // The truth is mapped by the fit's transform T into the frame of s, so that the residual and
    // the pixels share one frame.
    geo::transform2dInto(p.truth, T, truth);
    const double iod = interocular(truth);
    if (!(iod > 0) || s.rows != kN2) return;
    for (int j = 0; j < kN2; ++j) d.residual[static_cast<std::size_t>(i) * kN2 + j] = truth(j) - s(j);
    float a = 1.f, b = 0.f;
    // a and b start as the identity scale and zero and are set by the refinement from the fitted
    // shape before the stage samples its points.
    sofar.similarityTo(s.ptr<float>(0), a, b);
    stage.sample(engine.warpedImage, s.ptr<float>(0), a, b, &d.pixels[static_cast<std::size_t>(i) * P]);
    d.interocular[i] = static_cast<float>(iod);
    d.ok[i] = 1;
  });
  // Runs are sorted into fitting and tuning after the parallel part, so push_back happens on one
  // thread and the lists stay in ascending order.
  for (std::size_t i = 0; i < N; ++i) {
    if (!d.ok[i]) continue;
    (photos[samples[used[i]].photo].tune ? d.tune : d.fit).push_back(static_cast<int>(i));
  }
  return d;
}

// A split: a run goes left when pixel u minus pixel v exceeds the threshold.
struct Candidate {
  int u = 0, v = 0;
  float threshold = 0.f;
};

// A pair of sample points, nearer pairs likelier.
Candidate drawPair(const std::vector<cv::Point2f>& at, double scale, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, static_cast<int>(at.size()) - 1);
  std::uniform_real_distribution<double> unit(0, 1);
  Candidate c;
  for (;;) {
    c.u = pick(rng);
    c.v = pick(rng);
    if (c.u == c.v) continue;
    const double dist = cv::norm(at[c.u] - at[c.v]);
    // Rejection sampling with acceptance exp(-dist / scale): a pair at distance 0 is always kept,
    // one at distance equal to the scale about 37 % of the time.
    if (unit(rng) < std::exp(-dist / scale)) break;
  }
  return c;
}

// Strict comparison; the threshold rule in thresholdAtNode relies on it.
bool goesLeft(const unsigned char* px, int u, int v, float threshold) {
  return static_cast<float>(px[u]) - static_cast<float>(px[v]) > threshold;
}

// A threshold that splits the runs at a node: just under the intensity
// difference of one of them, drawn at random.
float thresholdAtNode(const StageData& d, const std::vector<int>& here, int P, int u, int v, std::mt19937& rng) {
  // A node that no run reaches gets threshold 0.
  if (here.empty()) return 0.f;
  const unsigned char* px = &d.pixels[static_cast<std::size_t>(here[rng() % here.size()]) * P];
  // Pixel differences are integers, so subtracting 0.5 sends the chosen run left together with
  // every run whose difference is at least as large: for pixels 120 and 100 the threshold is 19.5,
  // and a run with difference 19 goes right.
  return static_cast<float>(px[u]) - static_cast<float>(px[v]) - 0.5f;
}

// Fits one tree to the fitting residuals (greedy splits, each the best of
// `candidates` random ones by the reduction of squared error) and returns it
// as a one-tree forest with leaves shrunk by the learning rate.
RegressionForest fitTree(const StageData& d, const RegressionForest& stage, const std::vector<cv::Point2f>& at,
                         const RefinementOptions& o, double pairScale, std::mt19937& rng) {
  // Nodes are numbered as a heap: node n has children 2n + 1 and 2n + 2, and leaf l is node
  // internal + l.
  const int P = stage.points();
  RegressionForest tree;
  tree.depth = o.depth;
  tree.anchors = stage.anchors;
  tree.offsets = stage.offsets;
  const int internal = tree.splitsPerTree();
  tree.splits.create(internal, 2);
  tree.thresholds.create(internal, 1);
  tree.leaves = cv::Mat_<float>::zeros(tree.leavesPerTree(), kN2);

  // The run lists per node, including the leaf slots that the last internal level fills.
  std::vector<std::vector<int>> rows(static_cast<std::size_t>(internal + tree.leavesPerTree()));
  // Only fitting runs shape the tree; tuning runs are left to judge it.
  rows[0] = d.fit;
  for (int node = 0; node < internal; ++node) {
    const std::vector<int>& here = rows[node];
    // The node's residual sum, so that each candidate's right-hand sum is total minus left.
    std::vector<double> total(kN2, 0.0);
    for (int r : here)
      for (int j = 0; j < kN2; ++j) total[j] += d.residual[static_cast<std::size_t>(r) * kN2 + j];
    std::vector<Candidate> cands;
    for (int c = 0; c < o.candidates; ++c) {
      cands.push_back(drawPair(at, pairScale, rng));
      cands.back().threshold = thresholdAtNode(d, here, P, cands.back().u, cands.back().v, rng);
    }
    std::vector<double> score(cands.size(), -1.0);
    // Score |S_L|^2 / n_L + |S_R|^2 / n_R; maximising it minimises the squared error left after
    // the split, since that error is the node's sum of squares minus this score.
    parallelRange(static_cast<int>(cands.size()), o.threads, [&](int, int c) {
      std::vector<double> left(kN2, 0.0);
      std::size_t nl = 0;
      for (int r : here) {
        if (!goesLeft(&d.pixels[static_cast<std::size_t>(r) * P], cands[c].u, cands[c].v, cands[c].threshold))
          continue;
        ++nl;
        const float* e = &d.residual[static_cast<std::size_t>(r) * kN2];
        for (int j = 0; j < kN2; ++j) left[j] += e[j];
      }
      const std::size_t nr = here.size() - nl;
      double s = 0, sl = 0, sr = 0;
      for (int j = 0; j < kN2; ++j) {
        sl += left[j] * left[j];
        sr += (total[j] - left[j]) * (total[j] - left[j]);
      }
      if (nl > 0) s += sl / nl;
      if (nr > 0) s += sr / nr;
      score[c] = s;
    });
    // On equal scores the earlier candidate is kept.
    std::size_t best = 0;
    for (std::size_t c = 1; c < cands.size(); ++c)
      if (score[c] > score[best]) best = c;
    tree.splits(node, 0) = cands[best].u;
    tree.splits(node, 1) = cands[best].v;
    tree.thresholds(node) = cands[best].threshold;
    // Children of the last internal level are the leaf slots, so this also fills the leaves' run
    // lists.
    for (int r : here) {
      const bool left = goesLeft(&d.pixels[static_cast<std::size_t>(r) * P], cands[best].u, cands[best].v,
                                 cands[best].threshold);
      rows[2 * node + (left ? 1 : 2)].push_back(r);
    }
  }
  for (int l = 0; l < tree.leavesPerTree(); ++l) {
    const std::vector<int>& here = rows[internal + l];
    // A leaf that no fitting run reaches keeps a zero increment.
    if (here.empty()) continue;
    std::vector<double> sum(kN2, 0.0);
    for (int r : here)
      for (int j = 0; j < kN2; ++j) sum[j] += d.residual[static_cast<std::size_t>(r) * kN2 + j];
    // Leaf = shrinkage times the mean residual of its runs; shrinkage 0.1 and a mean of 2.0 give
    // 0.2.
    for (int j = 0; j < kN2; ++j) tree.leaves(l, j) = static_cast<float>(o.shrinkage * sum[j] / here.size());
  }
  return tree;
}

// Subtracts the tree's leaf from the residual of every listed run.
void applyTree(const RegressionForest& tree, const std::vector<int>& rows, int P, StageData& d) {
  // The forest holds one tree, so tree 0 is asked for the leaf; after this the residual is what
  // the next tree fits.
  for (int r : rows) {
    const float* leaf = tree.leaves.ptr<float>(tree.leafOf(0, &d.pixels[static_cast<std::size_t>(r) * P]));
    float* e = &d.residual[static_cast<std::size_t>(r) * kN2];
    for (int j = 0; j < kN2; ++j) e[j] -= leaf[j];
  }
}

// The first `count` trees of `trees` as one forest over `stage`'s points.
RegressionForest join(const RegressionForest& stage, const std::vector<RegressionForest>& trees, int count,
                      int depth) {
  // The trees' rows are stacked in order, so tree t's splits begin at row t times the splits per
  // tree and its leaves at row t times the leaves per tree.
  RegressionForest f;
  f.depth = depth;
  f.anchors = stage.anchors;
  f.offsets = stage.offsets;
  std::vector<cv::Mat> splits, thresholds, leaves;
  for (int t = 0; t < count; ++t) {
    splits.push_back(trees[t].splits);
    thresholds.push_back(trees[t].thresholds);
    leaves.push_back(trees[t].leaves);
  }
  cv::Mat s, th, l;
  cv::vconcat(splits, s);
  cv::vconcat(thresholds, th);
  cv::vconcat(leaves, l);
  f.splits = s;
  f.thresholds = th;
  f.leaves = l;
  return f;
}

// Local binary features: `perLandmark` points per landmark, spread evenly
// over a disc of `radius` around it.
void placeLocalPoints(int perLandmark, double radius, std::mt19937& rng, RegressionForest& f) {
  // The square root of a uniform draw makes points uniform over the disc's area rather than
  // crowded at its centre.
  std::uniform_real_distribution<double> unit(0, 1);
  f.anchors.create(kPoints * perLandmark, 1);
  f.offsets.create(kPoints * perLandmark, 2);
  for (int p = 0; p < kPoints * perLandmark; ++p) {
    const double r = radius * std::sqrt(unit(rng)), angle = 2 * CV_PI * unit(rng);
    // Landmark l owns points l * perLandmark up to (l + 1) * perLandmark - 1; fitLandmarkTree
    // draws its pairs from that range.
    f.anchors(p) = p / perLandmark;
    f.offsets(p, 0) = static_cast<float>(r * std::cos(angle));
    f.offsets(p, 1) = static_cast<float>(r * std::sin(angle));
  }
}

// Splits of one tree of landmark l over its own points, fitted to its own
// residual on a random half of the fitting runs; written into the forest's
// split rows of tree t. Thresholds are intensity differences met at the node.
void fitLandmarkTree(const StageData& d, int P, int l, int perLandmark, int t, const RefinementOptions& o,
                     std::mt19937& rng, RegressionForest& forest) {
  const int internal = forest.splitsPerTree();
  std::uniform_int_distribution<int> pick(0, perLandmark - 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::vector<int>> rows(static_cast<std::size_t>(internal));
  // Each run is kept with probability one half, independently, so the tree sees about half of the
  // fitting runs.
  for (int r : d.fit)
    if (unit(rng) < 0.5) rows[0].push_back(r);
  // Points at the x and y residual of landmark l alone.
  const auto residual = [&d, l](int r) { return &d.residual[static_cast<std::size_t>(r) * kN2 + 2 * l]; };
  for (int node = 0; node < internal; ++node) {
    const std::vector<int>& here = rows[node];
    double tx = 0, ty = 0;
    for (int r : here) {
      tx += residual(r)[0];
      ty += residual(r)[1];
    }
    Candidate best;
    double bestScore = -1;
    for (int c = 0; c < o.candidates; ++c) {
      Candidate cand;
      cand.u = l * perLandmark + pick(rng);
      do {
        cand.v = l * perLandmark + pick(rng);
      } while (cand.v == cand.u && perLandmark > 1);
      cand.threshold = thresholdAtNode(d, here, P, cand.u, cand.v, rng);
      double lx = 0, ly = 0;
      std::size_t nl = 0;
      for (int r : here) {
        if (!goesLeft(&d.pixels[static_cast<std::size_t>(r) * P], cand.u, cand.v, cand.threshold)) continue;
        ++nl;
        lx += residual(r)[0];
        ly += residual(r)[1];
      }
      const std::size_t nr = here.size() - nl;
      double score = 0;
      // The same score as in fitTree, over the two coordinates of this landmark.
      if (nl > 0) score += (lx * lx + ly * ly) / nl;
      if (nr > 0) score += ((tx - lx) * (tx - lx) + (ty - ly) * (ty - ly)) / nr;
      // Scores are never negative, so the first candidate always replaces the -1 start.
      if (score > bestScore) {
        bestScore = score;
        best = cand;
      }
    }
    forest.splits(t * internal + node, 0) = best.u;
    forest.splits(t * internal + node, 1) = best.v;
    forest.thresholds(t * internal + node) = best.threshold;
    // Only internal nodes have run lists here; the leaves get their values later from the ridge
    // regression.
    if (2 * node + 2 >= internal) continue;
    for (int r : here) {
      const bool left = goesLeft(&d.pixels[static_cast<std::size_t>(r) * P], best.u, best.v, best.threshold);
      rows[2 * node + (left ? 1 : 2)].push_back(r);
    }
  }
}

// Moments of the ridge regression from the trees' one-hot leaf codes to the
// residual: xx = X^T X, xy = X^T Y, yy = |Y|^2.
struct CodeMoments {
  // M x M and M x kN2, where M is the number of trees times the leaves per tree.
  Eigen::MatrixXd xx, xy;
  double yy = 0;
};

CodeMoments codeMoments(const RegressionForest& forest, const StageData& d, const std::vector<int>& rows,
                        int threads) {
  // Each run switches on exactly one leaf per tree, so its code row has T ones at t * L + leaf.
  const int T = forest.trees(), L = forest.leavesPerTree(), M = T * L, P = forest.points();
  // Per-thread sums, so that threads do not race; they are added together afterwards.
  std::vector<CodeMoments> part(static_cast<std::size_t>(threads));
  for (auto& m : part) {
    m.xx = Eigen::MatrixXd::Zero(M, M);
    m.xy = Eigen::MatrixXd::Zero(M, kN2);
  }
  parallelRange(static_cast<int>(rows.size()), threads, [&](int th, int i) {
    const int r = rows[i];
    CodeMoments& m = part[th];
    const unsigned char* px = &d.pixels[static_cast<std::size_t>(r) * P];
    std::vector<int> active(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) active[t] = t * L + forest.leafOf(t, px);
    const Eigen::Map<const Eigen::VectorXf> y(&d.residual[static_cast<std::size_t>(r) * kN2], kN2);
    for (int a : active) {
      // Only the upper triangle is accumulated; the diagonal counts how many runs reach each leaf.
      for (int b : active)
        if (b >= a) m.xx(a, b) += 1.0;
      m.xy.row(a) += y.cast<double>().transpose();
    }
    m.yy += y.cast<double>().squaredNorm();
  });
  for (std::size_t k = 1; k < part.size(); ++k) {
    part[0].xx += part[k].xx;
    part[0].xy += part[k].xy;
    part[0].yy += part[k].yy;
  }
  // Mirrors the upper triangle into the lower one to give the full symmetric X^T X.
  part[0].xx.triangularView<Eigen::StrictlyLower>() = part[0].xx.transpose();
  return std::move(part[0]);
}

// One stage of local binary features: the landmarks' trees, then their
// leaves from the ridge strength that does best on the tuning runs.
RegressionForest trainLocalBinaryStage(const StageData& d, const RegressionForest& points, int k,
                                       const RefinementOptions& o) {
  RegressionForest forest = points;
  forest.depth = o.depth;
  // Landmark l's j-th tree is tree l * landmarkTrees + j, so each landmark writes its own split
  // rows.
  const int T = kPoints * o.landmarkTrees, internal = forest.splitsPerTree();
  forest.splits.create(T * internal, 2);
  forest.thresholds.create(T * internal, 1);
  parallelRange(kPoints, o.threads, [&](int, int l) {
    // Seeded from the seed, the stage and the landmark, so the trees do not depend on which thread
    // fits them.
    std::mt19937 rng(o.seed * 104729u + static_cast<unsigned>(k) * 1009u + static_cast<unsigned>(l));
    for (int j = 0; j < o.landmarkTrees; ++j)
      fitLandmarkTree(d, forest.points(), l, o.landmarkPoints, l * o.landmarkTrees + j, o, rng, forest);
  });
  const CodeMoments fit = codeMoments(forest, d, d.fit, o.threads);
  // The mean diagonal, i.e. the average number of runs per leaf, so that ridge strengths are
  // relative: 1000 runs and 16 leaves per tree give 62.5, and strength 0.1 becomes 6.25. The floor
  // keeps it above zero when there are no runs.
  const double scale = std::max(fit.xx.trace() / fit.xx.rows(), 1e-12);
  // The first strength, or 1 when none is given; the tuning comparison below runs only with tuning
  // runs and at least two strengths.
  double chosen = o.ridgeStrengths.empty() ? 1.0 : o.ridgeStrengths.front();
  if (!d.tune.empty() && o.ridgeStrengths.size() > 1) {
    const CodeMoments tune = codeMoments(forest, d, d.tune, o.threads);
    double best = INFINITY;
    for (double a : o.ridgeStrengths) {
      // Weights are solved on the fitting moments and scored on the tuning moments; tune.yy, the
      // squared residual with no stage, is printed beside the loss.
      const double loss = ridgeLoss(tune.xx, tune.xy, tune.yy, ridgeSolve(fit.xx, fit.xy, a * scale));
      std::printf("    ridge %.3g: tuning loss %.4g (no stage %.4g)\n", a, loss, tune.yy);
      std::fflush(stdout);
      if (loss < best) {
        best = loss;
        chosen = a;
      }
    }
  }
  // Row i of the weights is the increment of code position i, which is tree t's leaf at t * L +
  // leaf.
  forest.leaves = cv::Mat_<float>(T * forest.leavesPerTree(), kN2);
  const Eigen::MatrixXd w = ridgeSolve(fit.xx, fit.xy, chosen * scale);
  for (int i = 0; i < w.rows(); ++i)
    for (int j = 0; j < kN2; ++j) forest.leaves(i, j) = static_cast<float>(w(i, j));
  std::printf("    %d trees over %d points, ridge %.3g\n", T, forest.points(), chosen);
  return forest;
}

// Boosted trees, each fitted to what the ones before leave (on this copy of
// the residuals); as many are kept as do best on the tuning runs (none when
// not even the first helps).
RegressionForest trainBoostedStage(StageData d, const RegressionForest& stage, const cv::Mat_<float>& meanShape,
                                   const RefinementOptions& o, std::mt19937& rng) {
  // Sample point positions in the mean shape, used by drawPair to prefer near pairs.
  std::vector<cv::Point2f> at(static_cast<std::size_t>(stage.points()));
  for (int p = 0; p < stage.points(); ++p) {
    const int a = stage.anchors(p);
    at[p] = cv::Point2f(meanShape(2 * a) + stage.offsets(p, 0), meanShape(2 * a + 1) + stage.offsets(p, 1));
  }
  double x0 = INFINITY, x1 = -INFINITY;
  for (int i = 0; i < kPoints; ++i) {
    x0 = std::min(x0, static_cast<double>(meanShape(2 * i)));
    x1 = std::max(x1, static_cast<double>(meanShape(2 * i)));
  }
  // The pair scale is relative to the mean face's width.
  const double pairScale = o.pairScale * (x1 - x0);
  std::vector<RegressionForest> trees;
  int bestCount = 0;
  // The baseline is the error with no trees, so bestCount stays 0 unless some tree count beats it.
  double bestTune = meanError(d, d.tune);
  for (int t = 0; t < o.trees; ++t) {
    trees.push_back(fitTree(d, stage, at, o, pairScale, rng));
    // Both lists are updated, on this copy of the data; the caller's residuals change only later,
    // through subtractIncrements.
    applyTree(trees.back(), d.fit, stage.points(), d);
    applyTree(trees.back(), d.tune, stage.points(), d);
    const double tune = meanError(d, d.tune);
    // Without tuning runs the tuning error is NaN and every tree is kept.
    if (d.tune.empty() || tune < bestTune) {
      bestTune = tune;
      bestCount = t + 1;
    }
    if ((t + 1) % 50 == 0) {
      std::printf("    %d trees: fitting %.4f, tuning %.4f\n", t + 1, meanError(d, d.fit), tune);
      std::fflush(stdout);
    }
  }
  return bestCount > 0 ? join(stage, trees, bestCount, o.depth) : RegressionForest();
}

// Takes the forest's increments off every run's residual.
void subtractIncrements(const RegressionForest& forest, StageData& d) {
  // The forest's increment as addIncrement computes it is subtracted, so the errors printed
  // afterwards reflect the stage as it is applied.
  std::vector<float> increment(kN2);
  for (const std::vector<int>* rows : {&d.fit, &d.tune}) {
    for (int r : *rows) {
      std::fill(increment.begin(), increment.end(), 0.f);
      forest.addIncrement(&d.pixels[static_cast<std::size_t>(r) * forest.points()], increment.data());
      for (int j = 0; j < kN2; ++j) d.residual[static_cast<std::size_t>(r) * kN2 + j] -= increment[j];
    }
  }
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

bool trainRefinement(const std::string& modelPath, const std::vector<Photo>& photos,
                     const std::vector<Sample>& samples, const RefinementOptions& options, ShapeRefinement& out) {
  const auto begin = std::chrono::steady_clock::now();
  FaceTracker model;
  // load returns 0 on success; the landmark count must match the 66-point layout.
  if (model.load(modelPath.c_str()) != 0 || model.numLandmarks() != kPoints) return false;
  out = ShapeRefinement();
  // The mean shape is the frame for point placement and the pair scale.
  out.meanShape = model.model().frontalRegressors[0].referenceShape.clone();

  // The same starts the linear cascades learn from.
  std::vector<int> used;
  // Only detection and tracking starts without an occluder are used.
  for (int i = 0; i < static_cast<int>(samples.size()); ++i) {
    const Sample& s = samples[i];
    if ((s.kind == kDetectionStart || s.kind == kTrackingStart) && s.occluder.kind == Occluder::kNone)
      used.push_back(i);
  }
  for (int k = 0; k < options.stages; ++k) {
    // Each stage has its own generator, derived from the seed and the stage number.
    std::mt19937 rng(options.seed * 7919u + static_cast<unsigned>(k));
    RegressionForest stage;
    stage.depth = options.depth;
    const bool local = options.design == RefinementOptions::kLocalBinary;
    if (local) {
      // The disc radius halves with each stage: radius 0.3 gives 0.3, 0.15, 0.075.
      placeLocalPoints(options.landmarkPoints, options.radius / (1 << k), rng, stage);
    } else {
      placePoints(out.meanShape, options, rng, stage);
    }
    // The runs are fitted again with every stage so far, so each stage learns from what its
    // predecessors leave.
    StageData d = collect(modelPath, photos, samples, used, out, stage, options.threads);
    const double fitBefore = meanError(d, d.fit), tuneBefore = meanError(d, d.tune);
    std::printf("  refinement stage %d: %zu fitting and %zu tuning runs; error before: fitting %.4f, tuning %.4f "
                "(%.0f s)\n",
                k, d.fit.size(), d.tune.size(), fitBefore, tuneBefore, seconds(begin));
    std::fflush(stdout);
    const RegressionForest trained = local ? trainLocalBinaryStage(d, stage, k, options)
                                           : trainBoostedStage(d, stage, out.meanShape, options, rng);
    if (!trained.empty()) subtractIncrements(trained, d);
    const double tune = meanError(d, d.tune);
    std::printf("  refinement stage %d: %d trees; error after: fitting %.4f, tuning %.4f (%.0f s)\n", k,
                trained.trees(), meanError(d, d.fit), tune, seconds(begin));
    // A stage is kept only when it has trees and, if tuning runs exist, lowers the tuning error
    // strictly; training stops at the first stage that fails and still returns true.
    if (trained.empty() || (!d.tune.empty() && !(tune < tuneBefore))) {
      std::printf("  refinement stage %d does not improve the tuning error; stopping\n", k);
      break;
    }
    out.stages.push_back(trained);
  }
  return true;
}

int writeRefinedModel(const std::string& modelPath, const std::vector<Photo>& photos,
                      const std::vector<Sample>& samples, const RefinementOptions& options,
                      const std::string& outPath, double secondsSoFar) {
  const auto begin = std::chrono::steady_clock::now();
  // A separate model is loaded to receive the refinement; trainRefinement loads its own copies.
  auto model = std::make_unique<FaceTracker>();
  ShapeRefinement refinement;
  if (model->load(modelPath.c_str()) != 0 || !trainRefinement(modelPath, photos, samples, options, refinement)) {
    std::printf("cannot load the model %s\n", modelPath.c_str());
    return 1;
  }
  model->editModel().refinement = refinement;
  if (model->save(outPath.c_str()) != 0) {
    std::printf("cannot write %s\n", outPath.c_str());
    return 1;
  }
  FaceTracker check;
  // Reading back and comparing the stage count shows that the saved refinement is complete.
  if (check.load(outPath.c_str()) != 0 || check.model().refinement.stages.size() != refinement.stages.size()) {
    std::printf("the written model %s does not read back\n", outPath.c_str());
    return 1;
  }
  // The error_code form reports a failed size query through ec instead of throwing.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(outPath, ec);
  // secondsSoFar adds the time spent before this call to the total.
  std::printf("wrote %s: %zu refinement stages, %.1f MB; refinement trained in %.1f min (%.1f min in total)\n",
              outPath.c_str(), refinement.stages.size(), bytes / 1e6, seconds(begin) / 60,
              (secondsSoFar + seconds(begin)) / 60);
  return 0;
}

}  // namespace train
}  // namespace zeq

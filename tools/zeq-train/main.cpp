// zeq-train: trains the combined tracker model ("zeqTracker.model") from
// folders of face photos with 68- or 66-point .pts annotations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Augment.h"
#include "Dataset.h"
#include "EyeTrainer.h"
#include "RefinementTrainer.h"
#include "Trainer.h"

namespace {

using namespace zeq::train;

void usage() {
  std::printf(
      "usage: zeq-train --human DIR [--extra DIR] --out FILE [options]\n"
      "  --human DIR        photos with people's annotations; split by file name into\n"
      "                     validation (never used), tuning and fitting photos\n"
      "  --extra DIR        further photos with weaker labels, all used for fitting\n"
      "  --extra-limit N    use at most N of them (evenly spaced)\n"
      "  --cascade FILE     face detector used to learn the placement error\n"
      "                     (default /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml)\n"
      "  --out FILE         model file to write\n"
      "  --threads N        worker threads (default 2)\n"
      "  --seed N           random seed (default 1)\n"
      "  --min-stages N, --max-stages N   cascade length bounds (default 3, 6)\n"
      "  --starts-scale X   multiply the number of starts per photo (default 1)\n"
      "  --budget-minutes X stop adding stages when the next would exceed this (default 55)\n"
      "  --strong-scale X   further multiplier for the starts of the human-annotated photos\n"
      "  --reference-box X  landmark box side of the frontal reference in the normalised frame (default 100)\n"
      "  --shape-variance P, --shape-modes N   non-rigid modes of the shape models: enough for P %% of\n"
      "                     the variance, at most N (default 99.5, 40)\n"
      "  --stage-gain P     a stage that improves the tuning error by less than P %% is dropped and\n"
      "                     training stops (default 2)\n"
      "  --occluded-starts X starts per human-annotated photo copy with a synthetic occluder over\n"
      "                     part of the face, for the classifiers (default 3; other photos 1/6 of it)\n"
      "  --occluded-cascades the regression cascades train on the occluded starts too\n"
      "  --track-width X    multiply the spread of the frame-to-frame starts (default 1)\n"
      "  --alter X          altered copies per human-annotated fitting photo: turned in the image plane\n"
      "                     (up to --alter-angle degrees, default 30), rescaled, blurred, noisy, other\n"
      "                     gamma, JPEG-compressed (default 0)\n"
      "  --alter-extra X    altered copies per further photo (default 0)\n"
      "  --cascades-from FILE take the regression cascades of a model trained on the same data with\n"
      "                     the same options instead of training them (to retrain only the classifiers)\n"
      "  --iris FILE        iris centre labels of the --human photos for the eye-centre stages\n"
      "                     (default: the folder's name + \"_iris.csv\" beside it; none there: no eye stages)\n"
      "  --eyes-only-from FILE keep everything of that model and train only its eye-centre stages\n"
      "                     (from the --human photos; --extra and --alter are not used)\n"
      "  --eye-stages N     at most N eye-centre stages (default 4; fewer when the tuning gain is small)\n"
      "  --eye-outside-weight W weight of an eye whose iris label lies outside its annotated contour\n"
      "                     (default 0: left out)\n"
      "  --eye-max-fit-error E the eye stages learn only from starts whose landmark fit has at most this\n"
      "                     normalised error (default 0.08)\n"
      "  --refine-from FILE write FILE's model with refinement stages (regression trees over pixel\n"
      "                     differences) trained after its linear cascades; nothing else is retrained\n"
      "  --refine-stages N, --refine-depth N   stages and tree depth (default 3, 4)\n"
      "  --refine-design local|trees  local binary features (default): --refine-landmark-trees N\n"
      "                     per landmark (default 5) over points within --refine-radius X\n"
      "                     normalised-frame pixels (default 12, halved per stage), leaves refitted\n"
      "                     by ridge regression; or boosted trees over the whole shape,\n"
      "                     --refine-trees N per stage (default 300)\n");
}

// Altered copies of the fitting photos (never of the tuning ones): `human`
// and `extra` expected copies per photo of each kind.
std::vector<Photo> alteredCopies(const std::vector<Photo>& photos, double human, double extra,
                                 const AlterationRanges& ranges, unsigned seed, int threads) {
  // One altered copy to produce: the index of its source photo and a seed of its own, so the copy
  // depends only on that seed and not on which worker thread makes it.
  struct Job {
    std::size_t photo;
    unsigned seed;
  };
  // The generator is seeded from --seed mixed with a fixed constant, so the same seed always
  // yields the same job list and the same per-copy seeds.
  std::mt19937 rng(seed ^ 0x5eedu);
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // Tuning photos get no altered copies, so the tuning error is measured only on unaltered
    // photos.
    if (photos[i].tune) continue;
    const double expected = photos[i].strong ? human : extra;
    // The expected count may be fractional: for 2.3, n starts at 2 and gains a third copy with
    // probability 0.3, so the mean over photos is 2.3.
    int n = static_cast<int>(expected);
    if (std::uniform_real_distribution<double>(0, 1)(rng) < expected - n) ++n;
    // Every seed is drawn here, in photo order, before any parallel work, which keeps the output
    // the same for any thread count.
    for (int k = 0; k < n; ++k) jobs.push_back({i, static_cast<unsigned>(rng())});
  }
  // Preallocated so that job j writes only out[j]; the result keeps the job order regardless of
  // scheduling.
  std::vector<Photo> out(jobs.size());
  parallelRange(static_cast<int>(jobs.size()), threads, [&](int, int j) {
    const Photo& p = photos[jobs[j].photo];
    std::mt19937 local(jobs[j].seed);
    Photo& c = out[j];
    // Copy the whole source photo first so its other fields carry over, then let the alteration
    // overwrite the image and landmarks.
    c = p;
    alterPhoto(p.grey, p.truth, randomAlteration(ranges, local), jobs[j].seed, c.grey, c.truth);
    // Yaw is recomputed from the altered landmarks rather than kept from the source photo.
    c.yaw = yawOf(c.truth);
    // The altered flag keeps these copies out of the originals used later for the detector
    // placement measurement.
    c.altered = true;
  });
  return out;
}

// Returns false without consuming anything when argv[i] is not this option; on a match it advances
// i onto the value, e.g. for "--seed 7" i ends on "7" and the caller's ++i moves past it. A
// matching option with no value after it exits with status 2.
bool argValue(int& i, int argc, char** argv, const char* name, std::string& out) {
  if (std::strcmp(argv[i], name) != 0) return false;
  if (i + 1 >= argc) {
    std::printf("missing value for %s\n", name);
    std::exit(2);
  }
  out = argv[++i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string humanDir, extraDir, outPath, cascadesFrom, irisPath, eyesOnlyFrom, refineFrom;
  EyeTrainOptions eyes;
  RefinementOptions refine;
  std::string cascadePath = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
  // A negative limit means every further photo is kept; 0 keeps none of them.
  int extraLimit = -1;
  double startsScale = 1.0, strongScale = 1.0;
  double alterHuman = 0.0, alterExtra = 0.0;
  double trackWidth = 1.0;
  AlterationRanges ranges;
  TrainOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    // Because argValue returns false on a mismatch, the chained || tries each string option in
    // turn and stops at the first that matches.
    if (argValue(i, argc, argv, "--human", humanDir) || argValue(i, argc, argv, "--extra", extraDir) ||
        argValue(i, argc, argv, "--out", outPath) || argValue(i, argc, argv, "--cascade", cascadePath) ||
        argValue(i, argc, argv, "--cascades-from", cascadesFrom) || argValue(i, argc, argv, "--iris", irisPath) ||
        argValue(i, argc, argv, "--eyes-only-from", eyesOnlyFrom) || argValue(i, argc, argv, "--refine-from", refineFrom))
      continue;
    // atoi and atof give 0 for non-numeric text, so a bad count becomes 1 wherever the value
    // passes through std::max(1, ...).
    if (argValue(i, argc, argv, "--extra-limit", v)) extraLimit = std::atoi(v.c_str());
    else if (argValue(i, argc, argv, "--threads", v)) opt.threads = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--seed", v)) opt.seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (argValue(i, argc, argv, "--min-stages", v)) opt.minStages = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--max-stages", v)) opt.maxStages = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--starts-scale", v)) startsScale = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--budget-minutes", v)) opt.timeBudgetSeconds = 60.0 * std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--strong-scale", v)) strongScale = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--reference-box", v)) opt.referenceBox = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--shape-variance", v)) opt.shape.varianceKept = std::atof(v.c_str()) / 100.0;
    else if (argValue(i, argc, argv, "--shape-modes", v)) opt.shape.maxModes = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--stage-gain", v)) opt.stageGainStop = std::atof(v.c_str()) / 100.0;
    else if (argValue(i, argc, argv, "--occluded-starts", v)) opt.strongOccludedStarts = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--track-width", v)) trackWidth = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--alter", v)) alterHuman = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--alter-extra", v)) alterExtra = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--alter-angle", v)) ranges.maxAngleDeg = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--eye-stages", v)) eyes.maxStages = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--eye-max-fit-error", v)) eyes.maxFitError = std::atof(v.c_str());
    else if (argValue(i, argc, argv, "--eye-outside-weight", v)) eyes.outsideWeight = static_cast<float>(std::atof(v.c_str()));
    else if (argValue(i, argc, argv, "--refine-stages", v)) refine.stages = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--refine-trees", v)) refine.trees = std::max(1, std::atoi(v.c_str()));
    else if (argValue(i, argc, argv, "--refine-depth", v)) refine.depth = std::clamp(std::atoi(v.c_str()), 1, 8);
    else if (argValue(i, argc, argv, "--refine-design", v)) {
      // An unknown design name prints the usage text and ends with status 2 instead of falling
      // back to a default.
      if (v != "trees" && v != "local") {
        usage();
        return 2;
      }
      refine.design = v == "local" ? RefinementOptions::kLocalBinary : RefinementOptions::kTrees;
    } else if (argValue(i, argc, argv, "--refine-landmark-trees", v)) {
      refine.landmarkTrees = std::clamp(std::atoi(v.c_str()), 1, 32);
    } else if (argValue(i, argc, argv, "--refine-radius", v)) {
      refine.radius = std::atof(v.c_str());
    }
    else if (std::strcmp(argv[i], "--occluded-cascades") == 0) opt.occludedInCascades = true;
    else {
      usage();
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (humanDir.empty() || outPath.empty()) {
    usage();
    return 2;
  }
  // The lower bound is capped by the upper one, e.g. --min-stages 5 with --max-stages 3 gives 3
  // for both.
  opt.minStages = std::min(opt.minStages, opt.maxStages);
  eyes.threads = opt.threads;
  // With no --iris given, the path is derived from the folder name: "faces/" becomes
  // "faces_iris.csv". The trailing-slash loop stops at one character, so "/" itself is kept.
  if (irisPath.empty()) {
    std::string dir = humanDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    irisPath = dir + "_iris.csv";
    // A missing default file disables the eye stages, except in eyes-only mode, where the path is
    // kept so that addEyeStages still receives it.
    if (!std::filesystem::exists(irisPath) && eyesOnlyFrom.empty()) irisPath.clear();
  }
  // Eyes-only mode trains from the human photos alone, so the further and altered photos are
  // dropped.
  if (!eyesOnlyFrom.empty()) extraDir.clear(), alterHuman = alterExtra = 0.0;
  // Scales a start count, rounds it and keeps at least 1. For the human-annotated photos both
  // factors apply with a rounding after each: 10 starts with --strong-scale 1.5 become 15, and
  // then with --starts-scale 0.5 lround(7.5) gives 8.
  auto scaled = [startsScale](int n) { return std::max(1, static_cast<int>(std::lround(n * startsScale))); };
  opt.strongDetectionStarts = scaled(static_cast<int>(std::lround(opt.strongDetectionStarts * strongScale)));
  opt.strongTrackingStarts = scaled(static_cast<int>(std::lround(opt.strongTrackingStarts * strongScale)));
  opt.weakDetectionStarts = scaled(opt.weakDetectionStarts);
  opt.weakTrackingStarts = scaled(opt.weakTrackingStarts);
  // The further photos get a sixth of the occluded starts, e.g. 3 gives 0.5.
  opt.weakOccludedStarts = opt.strongOccludedStarts / 6.0;
  // One factor widens all four spreads of the frame-to-frame starts.
  opt.trackTranslation *= trackWidth;
  opt.trackLogScale *= trackWidth;
  opt.trackRotationDeg *= trackWidth;
  opt.trackNonRigid *= trackWidth;
  // Our own threads do the parallel work; nested OpenCV threads would only compete.
  cv::setNumThreads(1);

  // The order built up below is human fitting photos, human tuning photos, further photos, altered
  // copies, and then a mirrored copy of each of these.
  std::vector<Photo> photos;
  {
    const std::vector<std::string> files = listAnnotatedImages(humanDir);
    std::vector<std::string> fit, tune;
    int validation = 0;
    for (const auto& f : files) {
      // splitOf decides the split from the file name alone; validation photos are only counted and
      // never loaded.
      const Split s = splitOf(f);
      if (s == Split::Fit) fit.push_back(f);
      else if (s == Split::Tune) tune.push_back(f);
      else ++validation;
    }
    std::printf("human photos: %zu (fitting %zu, tuning %zu, validation %d held out)\n", files.size(), fit.size(),
                tune.size(), validation);
    // The two flags differ between the loadPhotos calls: the human lists pass true for the first
    // one, and only the tuning list passes true for the second.
    photos = loadPhotos(humanDir, fit, true, false, opt.threads);
    std::vector<Photo> t = loadPhotos(humanDir, tune, true, true, opt.threads);
    for (auto& p : t) photos.push_back(std::move(p));
  }
  if (!extraDir.empty()) {
    std::vector<std::string> files = listAnnotatedImages(extraDir);
    if (extraLimit >= 0 && static_cast<int>(files.size()) > extraLimit) {
      std::vector<std::string> kept;
      // Picks evenly spaced indices i*size/limit, e.g. 10 files with limit 4 keep indices 0, 2, 5
      // and 7.
      for (int i = 0; i < extraLimit; ++i) kept.push_back(files[static_cast<std::size_t>(i) * files.size() / extraLimit]);
      files.swap(kept);
    }
    std::vector<Photo> extra = loadPhotos(extraDir, files, false, false, opt.threads);
    std::printf("extra photos: %zu\n", extra.size());
    for (auto& p : extra) photos.push_back(std::move(p));
  }
  if (alterHuman > 0 || alterExtra > 0) {
    // Called with every loaded photo, including the further ones and the tuning ones;
    // alteredCopies itself skips the tuning photos.
    std::vector<Photo> altered = alteredCopies(photos, alterHuman, alterExtra, ranges, opt.seed, opt.threads);
    std::printf("altered copies: %zu (turned up to %.0f degrees, rescaled, blurred, noisy, gamma, JPEG)\n",
                altered.size(), ranges.maxAngleDeg);
    for (auto& p : altered) photos.push_back(std::move(p));
  }
  // These are copies of the unaltered human photos, tuning ones included, taken before mirroring,
  // so the detector placement is measured without mirrored or altered images.
  std::vector<Photo> originals;
  for (const auto& p : photos)
    if (p.strong && !p.altered) originals.push_back(p);
  {
    const std::size_t n = photos.size();
    // Reserving room first keeps photos[i] valid while push_back appends to the same vector;
    // without it, a reallocation during the loop would invalidate the argument being copied.
    photos.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) photos.push_back(mirrorPhoto(photos[i]));
  }
  {
    int bins[8] = {0};
    // Histogram of |yaw| in 10-degree bins, with everything from 70 degrees up in the last bin,
    // e.g. yaw -34 falls in bin 3.
    for (const auto& p : photos) bins[std::min(7, static_cast<int>(std::abs(p.yaw) / 10))]++;
    std::printf("photo copies (with mirrored): %zu; |yaw| by 10 degrees:", photos.size());
    for (int b = 0; b < 8; ++b) std::printf(" %d", bins[b]);
    std::printf("\n");
  }

  // The Trainer is built up in a fixed order: the 3D reference, the shape models, the placement
  // errors and the starts, and only then one of the three branches below.
  Trainer tr(photos, opt);
  std::printf("3D reference face\n");
  tr.buildReference3D();
  std::printf("shape models\n");
  tr.buildShapeModels();
  {
    int found = 0;
    // Runs the detector on the original human photos and compares its placement with the
    // annotations through the frontal reference; found receives the number of photos where a face
    // was detected.
    std::vector<PlacementError> errors = measurePlacement(originals, cascadePath, tr.reference(kFrontal), opt.threads, found);
    if (errors.empty()) {
      std::printf("the detector %s found no annotated face\n", cascadePath.c_str());
      return 1;
    }
    // Means, and then population standard deviations, of the offset and log-scale errors, printed
    // before the errors are handed to the trainer.
    double mx = 0, my = 0, ms = 0, sx = 0, sy = 0, ss = 0, placedError = 0;
    for (const auto& e : errors) {
      placedError += e.placedError;
      mx += e.dx;
      my += e.dy;
      ms += e.logScale;
    }
    mx /= errors.size();
    my /= errors.size();
    ms /= errors.size();
    for (const auto& e : errors) {
      sx += (e.dx - mx) * (e.dx - mx);
      sy += (e.dy - my) * (e.dy - my);
      ss += (e.logScale - ms) * (e.logScale - ms);
    }
    std::printf("detector placement: face found in %d of %zu photos; error in RMS face sizes: x %.3f +- %.3f, "
                "y %.3f +- %.3f, log scale %.3f +- %.3f; mean normalised error of the placed shape %.4f\n",
                found, originals.size(), mx, std::sqrt(sx / errors.size()), my, std::sqrt(sy / errors.size()), ms,
                std::sqrt(ss / errors.size()), placedError / errors.size());
    tr.setPlacementErrors(std::move(errors));
  }
  // The originals are no longer needed once their placement errors are stored, so their memory is
  // released before the starts are made.
  originals.clear();
  std::printf("starts (%.0f s)\n", tr.elapsed());
  tr.makeSamples();
  // Eyes-only mode loads an existing model, adds eye-centre stages to it and writes it out,
  // skipping the cascades, classifiers and 3D steps below.
  if (!eyesOnlyFrom.empty()) {
    zeq::FaceTracker model;
    if (model.load(eyesOnlyFrom.c_str()) != 0) {
      std::printf("cannot load %s\n", eyesOnlyFrom.c_str());
      return 1;
    }
    std::printf("eye-centre stages on %s (%.0f s)\n", eyesOnlyFrom.c_str(), tr.elapsed());
    if (!addEyeStages(model, tr, photos, irisPath, eyes)) return 1;
    if (model.save(outPath.c_str()) != 0) {
      std::printf("cannot write %s\n", outPath.c_str());
      return 1;
    }
    std::printf("wrote %s: %zu eye stages, %.1f min in total\n", outPath.c_str(), model.model().eyeRegressors.size(),
                tr.elapsed() / 60);
    return 0;
  }
  // Refinement mode hands the starts to writeRefinedModel and returns its result as the exit
  // status.
  if (!refineFrom.empty()) {
    refine.threads = opt.threads;
    refine.seed = opt.seed;
    return writeRefinedModel(refineFrom, photos, tr.samples(), refine, outPath, tr.elapsed());
  }
  std::printf("regression cascades (%.0f s)\n", tr.elapsed());
  // The cascades are either trained here or taken from another model; a failed take ends the run
  // with status 1.
  if (cascadesFrom.empty()) {
    tr.trainCascades();
  } else if (!tr.takeCascades(cascadesFrom)) {
    std::printf("cannot take the regression cascades from %s\n", cascadesFrom.c_str());
    return 1;
  }
  std::printf("classifiers (%.0f s)\n", tr.elapsed());
  tr.trainClassifiers();
  // The classifiers and 3D data are completed before assemble collects everything into one
  // tracker.
  tr.build3D();

  std::unique_ptr<zeq::FaceTracker> model = tr.assemble();
  // Eye-centre stages are added only when an iris label file was given or found beside the human
  // folder.
  if (!irisPath.empty()) {
    std::printf("eye-centre stages (%.0f s)\n", tr.elapsed());
    if (!addEyeStages(*model, tr, photos, irisPath, eyes)) return 1;
  }
  if (model->save(outPath.c_str()) != 0) {
    std::printf("cannot write %s\n", outPath.c_str());
    return 1;
  }
  // Reloads the written file and checks that the frontal stage count matches and that the 3D model
  // and feature parameters came back; any mismatch ends the run with status 1.
  zeq::FaceTracker check;
  if (check.load(outPath.c_str()) != 0 ||
      check.model().frontalRegressors.size() != model->model().frontalRegressors.size() || !check.model().hasModel3D ||
      !check.model().hasFeatureParameters) {
    std::printf("the written model %s does not read back\n", outPath.c_str());
    return 1;
  }
  std::error_code ec;
  // The non-throwing overload is used, so a failed size query does not end a run whose model has
  // already been written and checked.
  const auto bytes = std::filesystem::file_size(outPath, ec);
  std::printf("wrote %s: %zu stages per view, %.1f MB, %.1f min in total\n", outPath.c_str(),
              model->model().frontalRegressors.size(), bytes / 1e6, tr.elapsed() / 60);
  return 0;
}

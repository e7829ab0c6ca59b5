/*
 * Tests for how the tracker stores, loads and validates its model. Sources covered are the binary
 * format as a FILE, a file path or a memory buffer, separate component files, and a combined model
 * directory. Helpers build a synthetic tracker, serialise it to bytes with write and read the
 * bytes back through a temporary file. Each test compares the result member by member, with exact
 * equality. Refusal tests alter a model or its bytes, expect -1, and check that the reason kept in
 * lastError matches what was printed to stdout. Every test builds fresh trackers, so no state is
 * shared between tests.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tracking/FaceTracker.h"
#include "engine/model/MatrixRecord.h"
#include "engine/model/Reader.h"
#include "support/SyntheticModel.h"
#include "support/TestSupport.h"

namespace {

using zeq::FaceTracker;
using zeq::LinearModel;
using zeq::LinearShapeRegressor;
using zeq::testing::SyntheticModelOptions;

// Returns a heap-allocated tracker filled by fillSyntheticModel. Default options give the baseline
// model that most tests alter.
std::unique_ptr<FaceTracker> synthetic(const SyntheticModelOptions& options = {}) {
  auto t = std::make_unique<FaceTracker>();
  zeq::testing::fillSyntheticModel(*t, options);
  return t;
}

// Collects the bytes that write sends to a FILE. When result is given it receives write's return
// value, so a refused write shows up as empty bytes and -1.
std::vector<unsigned char> bytesOf(const FaceTracker& t, int* result = nullptr) {
  return zeq::testing::bytesWrittenBy([&t](FILE* f) { return t.write(f); }, result);
}

// Loads bytes into a tracker through an anonymous temporary file and returns read's status. Empty
// input leaves the file empty, so read sees only end of file.
int readBytes(FaceTracker& t, const std::vector<unsigned char>& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Writing leaves the position at the end, so without the rewind read would start at end of file
  // and fail on every input.
  std::rewind(f);
  const int r = t.read(f);
  std::fclose(f);
  return r;
}

// The pose predictor's built-in face as a loaded model holds it (prepared).
cv::Mat_<float> preparedBuiltInReference() {
  // Returned as the baseline for checking whether loading replaced the pose predictor's face. The
  // component and faulty-3D paths must leave it equal to this.
  zeq::FacePosePredictor predictor;
  predictor.init();
  return predictor.referenceShape;
}

// Asserts the sizes first so that the norm compares equal shapes. An infinity norm of exactly zero
// demands that every element be identical, not merely close. Empty matrices of equal size pass
// without a norm call.
template <typename T>
void expectSame(const cv::Mat_<T>& a, const cv::Mat_<T>& b, const char* what) {
  ASSERT_EQ(a.rows, b.rows) << what;
  ASSERT_EQ(a.cols, b.cols) << what;
  if (!a.empty()) {
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << what;
  }
}

// The Eigen copies are compared as well as the OpenCV matrices, so a loaded stage must carry
// copies equal to the writer's, not just the four stored matrices.
void expectSameStage(const LinearShapeRegressor& a, const LinearShapeRegressor& b) {
  expectSame(a.referenceShape, b.referenceShape, "referenceShape");
  expectSame(a.mixMatrix, b.mixMatrix, "mixMatrix");
  expectSame(a.featureMatrix, b.featureMatrix, "featureMatrix");
  expectSame(a.offset, b.offset, "offset");
  EXPECT_TRUE(a.referenceShapeCopy == b.referenceShapeCopy);
  EXPECT_TRUE(a.offsetCopy == b.offsetCopy);
}

// Shape models match when mean, basis and per-mode scale are all identical.
void expectSameModel(const LinearModel& a, const LinearModel& b) {
  expectSame(a.mean, b.mean, "mean");
  expectSame(a.basis, b.basis, "basis");
  expectSame(a.modeScale, b.modeScale, "modeScale");
}

// A valid local-with-shape stage for the two eye centres (n = 2, 256 values per landmark).
LinearShapeRegressor eyeStage(float value) {
  LinearShapeRegressor s;
  s.referenceShape = (cv::Mat_<float>(4, 1) << 50, 60, 90, 60);
  s.mixMatrix = cv::Mat_<float>(4, 9, value);
  s.featureMatrix = cv::Mat_<float>(4, 256, value * 2);
  s.offset = cv::Mat_<float>(4, 1, value * 3);
  // Assigning the Map to the Eigen matrix copies the four values, so the copies equal
  // referenceShape and offset element for element.
  s.referenceShapeCopy = Eigen::Map<Eigen::MatrixXf>(s.referenceShape.ptr<float>(0), 4, 1);
  s.offsetCopy = Eigen::Map<Eigen::MatrixXf>(s.offset.ptr<float>(0), 4, 1);
  return s;
}

// Builds a column of the consecutive integers first to last inclusive. For example indices(17, 65)
// has 49 rows, and indices(61, 66) ends with 66, one past the last landmark of a 66-point model.
cv::Mat_<int> indices(int first, int last) {
  cv::Mat_<int> m(last - first + 1, 1);
  for (int i = first; i <= last; ++i) m(i - first) = i;
  return m;
}

// The richest model the format can hold: every optional section, distinct random values.
std::unique_ptr<FaceTracker> fullModel(bool randomWeights = true) {
  SyntheticModelOptions o;
  o.stages = 2;
  o.withEyeIndices = true;
  o.realisticSize = randomWeights;
  auto t = synthetic(o);
  t->editModel().eyeRegressors = {eyeStage(0.25f), eyeStage(0.5f)};
  t->editModel().shape3DIndices = indices(17, 65);
  t->editModel().featureParameters.numBins = 8;
  t->editModel().featureParameters.sqrtIntensity = false;
  // Doubling the 3D mean makes a replaced pose-predictor face distinguishable from the built-in
  // one.
  t->model().referenceModel3D.mean *= 2.f;  // differs from the pose predictor's built-in face
  return t;
}

// A fresh engine has no landmarks and no 3D, feature or translation state, yet its buffers and
// tracker settings are already sized.
TEST(TrackerModel, ConstructedEngineHasDefaultsAndNoModel) {
  auto t = std::make_unique<FaceTracker>();
  EXPECT_EQ(t->numLandmarks(), 0);
  EXPECT_FLOAT_EQ(t->threshold, 0.3f);
  EXPECT_TRUE(t->smoothing);
  EXPECT_FALSE(t->model().hasModel3D || t->model().hasFeatureParameters || t->translationTrackerReady);
  EXPECT_EQ(t->warpedImage.size(), cv::Size(128, 128));
  EXPECT_EQ(t->warpedImage.type(), CV_8UC1);
  EXPECT_FLOAT_EQ(t->translationTracker.searchScale, 2.f);
  EXPECT_EQ(t->translationTracker.templateSize, cv::Size_<int>(48, 48));
  EXPECT_EQ(t->model().featureParameters.warpSize, cv::Size_<int>(128, 128));
}

// The mean holds 66 landmarks as interleaved x, y (132 rows), and landmarks 39 and 42 are the
// inner eye corners checked against the 20–40 px range.
TEST(TrackerModel, SyntheticShapeModelSpansSimilarityTransformsOfTheMean) {
  const cv::Mat_<float> mean = zeq::testing::syntheticMeanShape();
  ASSERT_EQ(mean.rows, 132);
  const float eyeDistance = std::hypot(mean(2 * 42) - mean(2 * 39), mean(2 * 42 + 1) - mean(2 * 39 + 1));
  EXPECT_GT(eyeDistance, 20.f);
  EXPECT_LT(eyeDistance, 40.f);  // inner corners lie inside the 40 px between the eye centres
  auto t = synthetic();
  const LinearModel& m = t->model().frontalShapeModel;
  ASSERT_EQ(m.modes(), 8);
  // A rotated, scaled and shifted mean lies in the model space.
  cv::Mat_<float> moved(132, 1);
  // Similarity with scale 1.1 and angle 0.3 rad: a ≈ 1.0509, b ≈ 0.3251. The loop rotates and
  // scales about (64, 64) and then moves the centre to (70, 58).
  const float a = 1.1f * std::cos(0.3f), b = 1.1f * std::sin(0.3f);
  for (int i = 0; i < 66; ++i) {
    const float x = mean(2 * i) - 64.f, y = mean(2 * i + 1) - 64.f;
    moved(2 * i) = a * x - b * y + 70.f;
    moved(2 * i + 1) = b * x + a * y + 58.f;
  }
  // Projecting and reconstructing must give back the moved mean within 1e-3, and parameters 4 to 7
  // must be near zero. Together these show the first four modes alone span rotation, scale and
  // shift.
  const cv::Mat_<float> p = m.project(moved);
  EXPECT_LT(cv::norm(m.reconstruct(p), moved, cv::NORM_INF), 1e-3);
  EXPECT_LT(cv::norm(p.rowRange(4, 8), cv::NORM_INF), 1e-3);
  // Basisᵀ·basis equal to the 8×8 identity shows the modes are orthonormal, which lets project be
  // a plain transpose product.
  cv::Mat_<float> gram = m.basis.t() * m.basis;
  EXPECT_LT(cv::norm(gram, cv::Mat_<float>::eye(8, 8), cv::NORM_INF), 1e-5);
}

// Save to a path, load into a new engine, and compare every member. The loaded model is then
// written again and must match the file byte for byte.
TEST(TrackerModel, WriteThenReadReproducesEveryModelMember) {
  auto a = fullModel();
  const std::string dir = zeq::testing::makeTempDir();
  const std::string path = dir + "/model.bin";
  ASSERT_EQ(a->save(path.c_str()), 0);

  auto b = std::make_unique<FaceTracker>();
  ASSERT_EQ(b->load(path.c_str()), 0);
  EXPECT_EQ(b->numLandmarks(), 66);
  ASSERT_EQ(b->model().frontalRegressors.size(), 2u);
  ASSERT_EQ(b->model().positiveYawRegressors.size(), 2u);
  ASSERT_EQ(b->model().negativeYawRegressors.size(), 2u);
  ASSERT_EQ(b->model().eyeRegressors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expectSameStage(a->model().frontalRegressors[i], b->model().frontalRegressors[i]);
    expectSameStage(a->model().positiveYawRegressors[i], b->model().positiveYawRegressors[i]);
    expectSameStage(a->model().negativeYawRegressors[i], b->model().negativeYawRegressors[i]);
    expectSameStage(a->model().eyeRegressors[i], b->model().eyeRegressors[i]);
  }
  // The classifiers are reached through editModel, and each of the three views is compared on all
  // four matrices.
  const zeq::LinearShapeClassifier* ca[3] = {&a->editModel().frontalClassifier, &a->editModel().positiveYawClassifier,
                                             &a->editModel().negativeYawClassifier};
  const zeq::LinearShapeClassifier* cb[3] = {&b->editModel().frontalClassifier, &b->editModel().positiveYawClassifier,
                                             &b->editModel().negativeYawClassifier};
  for (int v = 0; v < 3; ++v) {
    expectSame(ca[v]->referenceShape, cb[v]->referenceShape, "classifier referenceShape");
    expectSame(ca[v]->mixMatrix, cb[v]->mixMatrix, "classifier mixMatrix");
    expectSame(ca[v]->featureMatrix, cb[v]->featureMatrix, "classifier featureMatrix");
    expectSame(ca[v]->offset, cb[v]->offset, "classifier offset");
  }
  expectSameModel(a->model().frontalShapeModel, b->model().frontalShapeModel);
  expectSameModel(a->model().positiveYawShapeModel, b->model().positiveYawShapeModel);
  expectSameModel(a->model().negativeYawShapeModel, b->model().negativeYawShapeModel);
  expectSameModel(a->model().referenceModel3D, b->model().referenceModel3D);
  expectSameModel(a->model().deformationModel3D, b->model().deformationModel3D);
  EXPECT_TRUE(b->model().hasFeatureParameters);
  EXPECT_TRUE(b->model().hasModel3D);
  EXPECT_EQ(b->model().featureParameters.numBins, 8);
  EXPECT_FALSE(b->model().featureParameters.sqrtIntensity);
  expectSame(a->model().shape3DIndices, b->model().shape3DIndices, "shape3DIndices");
  expectSame(a->model().firstEyeIndices, b->model().firstEyeIndices, "firstEyeIndices");
  expectSame(a->model().secondEyeIndices, b->model().secondEyeIndices, "secondEyeIndices");

  // The initial shape is a deep copy of the frontal reference.
  expectSame(b->model().initialShape, b->model().frontalRegressors[0].referenceShape, "initialShape");
  // Different data pointers prove a deep copy, so editing the initial shape cannot alter the first
  // frontal stage.
  EXPECT_NE(b->model().initialShape.data, b->model().frontalRegressors[0].referenceShape.data);
  // The stored 3D reference replaces the pose predictor's built-in face, which
  // loading prepares (centred, a point per row).
  const zeq::FacePosePredictor& predictor = b->model().posePredictor;
  ASSERT_TRUE(predictor.initialised);
  ASSERT_EQ(predictor.referenceShape.rows, 66);
  // The predictor stores points centred, one x, y, z row each. Adding the column mean back must
  // restore the stored value, and row 5's y is entry 3·5+1 of the flat 3D mean.
  EXPECT_FLOAT_EQ(predictor.referenceShape(5, 1) + predictor.referenceMean(1),
                  a->model().referenceModel3D.mean(3 * 5 + 1));

  EXPECT_EQ(bytesOf(*b), zeq::testing::readFileBytes(path));
}

// Without 3D and feature sections the file ends in flags only. Cuts of 0, 4, 8, 12, 16 and 20
// bytes drop whole 4-byte flags, up to all five, and each load must succeed with the absent
// sections left empty.
TEST(TrackerModel, OptionalSectionsMayBeCutOffAtAnyFlag) {
  SyntheticModelOptions o;
  o.with3D = false;
  o.withFeatureParameters = false;
  const std::vector<unsigned char> bytes = bytesOf(*synthetic(o));
  // Five absent optional sections end the file with five zero flags.
  for (std::size_t cut = 0; cut <= 20; cut += 4) {
    std::vector<unsigned char> shortened(bytes.begin(), bytes.end() - static_cast<long>(cut));
    auto t = std::make_unique<FaceTracker>();
    EXPECT_EQ(readBytes(*t, shortened), 0) << cut;
    EXPECT_FALSE(t->model().hasFeatureParameters);
    EXPECT_FALSE(t->model().hasModel3D);
    EXPECT_TRUE(t->editModel().shape3DIndices.empty() && t->editModel().firstEyeIndices.empty() &&
                t->editModel().secondEyeIndices.empty());
  }
}

// The sentinel of 7s shows whether a load touched the initial shape.
TEST(TrackerModel, InitialShapeFollowsTheFrontalCascadeOnlyWhenThereIsOne) {
  const std::string dir = zeq::testing::makeTempDir();
  const cv::Mat_<float> sentinel(132, 1, 7.f);

  // No stages: the model is refused and the initial shape stays.
  SyntheticModelOptions empty;
  empty.stages = 0;
  ASSERT_EQ(synthetic(empty)->save((dir + "/empty.bin").c_str()), 0);
  auto t = std::make_unique<FaceTracker>();
  t->editModel().initialShape = sentinel.clone();
  // With zero stages the load is refused and the initial shape keeps its sentinel, since no
  // frontal reference was ever read.
  EXPECT_EQ(t->load((dir + "/empty.bin").c_str()), -1);
  EXPECT_TRUE(t->model().frontalRegressors.empty());
  expectSame(t->model().initialShape, sentinel, "initialShape");

  // A model refused after its frontal cascade was read still provides the shape.
  auto bad = synthetic();
  // A 3×3 classifier mix matrix makes the model invalid only after the frontal cascade has been
  // read. The refused load must still set the initial shape to the synthetic mean.
  bad->editModel().frontalClassifier.mixMatrix = cv::Mat_<float>::eye(3, 3);
  ASSERT_EQ(bad->save((dir + "/bad.bin").c_str()), 0);
  EXPECT_EQ(t->load((dir + "/bad.bin").c_str()), -1);
  expectSame(t->model().initialShape, zeq::testing::syntheticMeanShape(), "initialShape");

  EXPECT_EQ(t->load((dir + "/missing.bin").c_str()), -1);
}

// Pushing a copy of its first stage gives the negative-yaw cascade one more stage than the others.
// write must refuse it, write no bytes and return -1.
TEST(TrackerModel, WriteRefusesCascadesOfDifferentLengths) {
  auto t = synthetic();
  t->editModel().negativeYawRegressors.push_back(t->editModel().negativeYawRegressors[0]);
  int result = 0;
  EXPECT_TRUE(bytesOf(*t, &result).empty());
  EXPECT_EQ(result, -1);
}

// A model whose parts are stored in separate component files under dir.
struct ComponentFiles {
  std::string dir = zeq::testing::makeTempDir();
  std::string base(const char* view) const { return dir + "/" + view; }

  // Only the listed frontal stages are written, while the yaw cascades get stage 0 alone. Gaps in
  // the list let tests check where stage loading stops.
  void write(const FaceTracker& t, const std::vector<int>& frontalStages) const {
    for (int i : frontalStages)
      t.model().frontalRegressors[0].save((base("front") + std::to_string(i) + ".reg").c_str());
    const char* views[3] = {"front", "left", "right"};
    t.model().positiveYawRegressors[0].save((base("left") + "0.reg").c_str());
    t.model().negativeYawRegressors[0].save((base("right") + "0.reg").c_str());
    t.model().frontalClassifier.save((base("front") + ".classifier").c_str());
    t.model().positiveYawClassifier.save((base("left") + ".classifier").c_str());
    t.model().negativeYawClassifier.save((base("right") + ".classifier").c_str());
    for (const char* v : views) t.model().frontalShapeModel.save((base(v) + ".shape").c_str());
  }

  // Eye stages default to the base <dir>/eye. The fifth argument is always passed as nullptr.
  int load(FaceTracker& t, const char* model3D, const char* eyes = nullptr) const {
    const std::string eyeBase = eyes ? std::string(eyes) : base("eye");
    return t.initialiseWithComponents(base("front").c_str(), base("left").c_str(), base("right").c_str(),
                                      eyeBase.c_str(), nullptr, model3D);
  }
};

// Frontal stages 0, 1 and 3 exist, so loading stops at the missing stage 2 and keeps two stages.
// No eye files exist, which leaves the eye cascade empty without failing.
TEST(TrackerModel, ComponentsStopAtTheFirstMissingStageAndTolerateMissingEyesAnd3D) {
  ComponentFiles files;
  files.write(*synthetic(), {0, 1, 3});
  const std::string missing3D = files.dir + "/none.pts";
  auto t = std::make_unique<FaceTracker>();
  // hasModel3D is set beforehand so the test shows that a missing 3D file clears it and prints the
  // path, rather than leaving it as it was.
  t->editModel().hasModel3D = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(files.load(*t, missing3D.c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed loading 3D shape model from: " + missing3D + "\n");
  EXPECT_EQ(t->model().frontalRegressors.size(), 2u);
  EXPECT_EQ(t->model().positiveYawRegressors.size(), 1u);
  EXPECT_TRUE(t->model().eyeRegressors.empty());
  EXPECT_FALSE(t->model().hasModel3D);
  EXPECT_FALSE(t->model().hasFeatureParameters);
  EXPECT_TRUE(t->model().initialShape.empty());  // only load sets it
}

TEST(TrackerModel, ComponentsReadEyeStagesAnd3DFileWithoutTouchingThePosePredictor) {
  ComponentFiles files;
  auto model = fullModel();
  files.write(*model, {0});
  // Eye stage 0 is saved as eye0.eyes, which the default eye base picks up.
  model->model().eyeRegressors[0].save((files.base("eye") + "0.eyes").c_str());
  const std::string path3D = files.dir + "/face.pts";
  {
    // The 3D file holds the reference model, the deformation model and the index table, in that
    // order.
    FILE* f = std::fopen(path3D.c_str(), "wb");
    ASSERT_TRUE(f);
    model->model().referenceModel3D.write(f);
    model->model().deformationModel3D.write(f);
    zeq::io::writeMat(model->model().shape3DIndices, f);
    std::fclose(f);
  }
  auto t = std::make_unique<FaceTracker>();
  const cv::Mat_<float> builtIn = preparedBuiltInReference();
  EXPECT_EQ(files.load(*t, path3D.c_str()), 0);
  EXPECT_EQ(t->model().eyeRegressors.size(), 1u);
  EXPECT_TRUE(t->model().hasModel3D);
  expectSameModel(t->model().referenceModel3D, model->model().referenceModel3D);
  expectSame(t->model().shape3DIndices, model->model().shape3DIndices, "shape3DIndices");
  // Unlike load, the component path leaves the pose predictor's built-in face in place even though
  // a 3D reference was read.
  expectSame(t->model().posePredictor.referenceShape, builtIn, "pose predictor reference");

  // An unusable component set is refused as a whole.
  model->editModel().frontalRegressors[0].offset = cv::Mat_<float>(5, 1, 0.f);
  model->model().frontalRegressors[0].save((files.base("front") + "0.reg").c_str());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(files.load(*t, path3D.c_str()), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Inconsistent tracker model"), std::string::npos);
}

TEST(TrackerModel, ComponentNamesThatDoNotFitAreRefused) {
  ComponentFiles files;
  // "<base>0.reg" fits the 256-byte name buffer, "<base>.classifier" does not.
  const std::string longBase = files.dir + "/" + std::string(246 - files.dir.size() - 1, 'a');
  ASSERT_EQ(longBase.size(), 246u);
  auto model = synthetic();
  files.write(*model, {0});
  model->model().frontalRegressors[0].save((longBase + "0.reg").c_str());

  // A 300-character base fails before any file is opened. The 246-character base loads its stage
  // but fails on the classifier name, and each case prints a distinct message.
  struct Case {
    std::string frontal;
    std::string message;
  } cases[] = {
      {std::string(300, 'b'), "No alignment model found with base name: " + std::string(300, 'b') + "\n"},
      {longBase, "Failed loading classifier file: " + longBase + "\n"},
  };
  for (const auto& c : cases) {
    auto t = std::make_unique<FaceTracker>();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(t->initialiseWithComponents(c.frontal.c_str(), files.base("left").c_str(),
                                          files.base("right").c_str(), nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
  }
}

// A model carrying 3D loads without a file. A model without 3D is refused unless 3d.pts supplies
// the reference and deformation models.
TEST(TrackerModel, CombinedModelDirectoryUses3DFileOnlyWhenTheModelHasNone) {
  struct Case {
    bool with3D;
    bool with3DFile;
    int expected;
  } cases[] = {{true, false, 0}, {false, false, -1}, {false, true, 0}};
  for (const auto& c : cases) {
    const std::string dir = zeq::testing::makeTempDir();
    SyntheticModelOptions o;
    o.with3D = c.with3D;
    ASSERT_EQ(zeq::testing::writeSyntheticModelDir(dir, o, false), 0);
    if (c.with3DFile) {
      auto source = synthetic();
      FILE* f = std::fopen((dir + "/3d.pts").c_str(), "wb");
      ASSERT_TRUE(f);
      source->model().referenceModel3D.write(f);
      source->model().deformationModel3D.write(f);
      std::fclose(f);
    }
    auto t = std::make_unique<FaceTracker>();
    EXPECT_EQ(t->initialiseWithCombinedModel(dir), c.expected) << c.with3D << c.with3DFile;
    EXPECT_EQ(t->model().hasModel3D, c.expected == 0);
    // Landmarks are counted as 66 even in the refused case, so the 2D model is read before the 3D
    // requirement is checked.
    EXPECT_EQ(t->numLandmarks(), 66);
  }
  auto t = std::make_unique<FaceTracker>();
  // An empty directory holds no model, so it is refused.
  EXPECT_EQ(t->initialiseWithCombinedModel(zeq::testing::makeTempDir()), -1);
}

// Overwrites four bytes in the host's byte order. Offset 0 is the stage count at the head of the
// file.
void setInt(std::vector<unsigned char>& bytes, std::size_t at, std::int32_t v) {
  std::memcpy(bytes.data() + at, &v, sizeof(v));
}

TEST(TrackerModel, ReadRefusesModelsThatCannotBeTracked) {
  struct Case {
    const char* name;
    std::function<void(FaceTracker&)> model;
    std::function<void(std::vector<unsigned char>&)> file;
  };
  const auto none = [](FaceTracker&) {};
  const auto untouched = [](std::vector<unsigned char>&) {};
  // Each case alters either the model before writing or the written bytes. Stage counts of -1,
  // 0x7fffffff and 65 must all be refused before any stage is read.
  const Case cases[] = {
      {"negative stage count", none, [](auto& b) { setInt(b, 0, -1); }},
      {"huge stage count", none, [](auto& b) { setInt(b, 0, 0x7fffffff); }},
      {"absurd stage count", none, [](auto& b) { setInt(b, 0, 65); }},
      {"cut inside a stage", none, [](auto& b) { b.resize(2000); }},
      // The three index tables take the last 280 bytes.
      {"cut inside the 3D section", none, [](auto& b) { b.resize(b.size() - 300); }},
      {"cut inside an index table", none, [](auto& b) { b.resize(b.size() - 10); }},
      {"stage of the wrong size",
       [](FaceTracker& t) { t.editModel().positiveYawRegressors[0].featureMatrix = cv::Mat_<float>(100, 256, 0.f); },
       untouched},
      {"stage reference of the wrong size",
       [](FaceTracker& t) { t.editModel().negativeYawRegressors[0].referenceShape = cv::Mat_<float>(130, 1, 0.f); },
       untouched},
      {"classifier of the wrong size",
       [](FaceTracker& t) { t.editModel().negativeYawClassifier.offset = cv::Mat_<float>(65, 1, 1.f); }, untouched},
      {"shape model of another length",
       [](FaceTracker& t) {
         LinearModel& m = t.editModel().positiveYawShapeModel;
         m.mean = m.mean.rowRange(0, 130).clone();
         m.basis = m.basis.rowRange(0, 130).clone();
       },
       untouched},
      {"eye stage for 66 landmarks",
       [](FaceTracker& t) { t.editModel().eyeRegressors = {t.editModel().frontalRegressors[0]}; }, untouched},
      {"unusable feature parameters", [](FaceTracker& t) { t.editModel().featureParameters.numBins = 0; }, untouched},
      {"eye index out of range", [](FaceTracker& t) { t.editModel().firstEyeIndices = indices(61, 66); }, untouched},
      {"negative eye index", [](FaceTracker& t) { t.editModel().secondEyeIndices = indices(-1, 4); }, untouched},
      {"warp of 2048 pixels", [](FaceTracker& t) { t.editModel().featureParameters.warpSize = cv::Size(2048, 2048); },
       untouched},
  };
  // Every case starts from a fresh fullModel(false), so one case's change never leaks into the
  // next.
  for (const auto& c : cases) {
    auto source = fullModel(false);
    c.model(*source);
    std::vector<unsigned char> bytes = bytesOf(*source);
    c.file(bytes);
    auto t = std::make_unique<FaceTracker>();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readBytes(*t, bytes), -1) << c.name;
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // A case whose name mentions 3D must not leave the 3D fit switched on after the refusal.
    EXPECT_FALSE(t->model().hasModel3D && std::string(c.name).find("3D") != std::string::npos) << c.name;
    // The reason is kept for the host: the printed line, or the unreadable record.
    EXPECT_FALSE(t->lastError().empty()) << c.name;
    // Only some refusals print, such as a truncated record. When one does, the printed line must
    // be exactly lastError plus a newline.
    if (!printed.empty()) {
      EXPECT_EQ(t->lastError() + "\n", printed) << c.name;
    }
    // A buffer in memory is refused alike.
    auto fromMemory = std::make_unique<FaceTracker>();
    ::testing::internal::CaptureStdout();
    // The same bytes read through an in-memory Reader must fail with the identical reason, so the
    // file and buffer paths share one validation.
    zeq::io::Reader in(bytes.data(), bytes.size());
    EXPECT_EQ(fromMemory->read(in), -1) << c.name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fromMemory->lastError(), t->lastError()) << c.name;
  }
}

// The 3D fit is optional: a model whose only fault is its 3D part tracks in
// 2D, with the 3D fit switched off and the reason kept, and its 3D reference
// never replaces the pose predictor's face.
TEST(TrackerModel, ModelWhoseOnlyFaultIsIts3DPartLoadsWithoutThe3DFit) {
  struct Case {
    const char* name;
    std::function<void(FaceTracker&)> model;
  };
  const Case cases[] = {
      {"index table of two columns", [](FaceTracker& t) { t.editModel().shape3DIndices = cv::Mat_<int>(49, 2, 20); }},
      {"3D index beyond the landmarks", [](FaceTracker& t) { t.editModel().shape3DIndices = indices(18, 66); }},
      {"3D reference of partial points",
       [](FaceTracker& t) { t.editModel().referenceModel3D.mean = cv::Mat_<float>(200, 1, 1.f); }},
      {"3D reference smaller than the face",
       [](FaceTracker& t) {
         t.editModel().referenceModel3D.mean = t.editModel().referenceModel3D.mean.rowRange(0, 150).clone();
       }},
      {"deformable model of another subset",
       [](FaceTracker& t) {
         LinearModel& m = t.editModel().deformationModel3D;
         m.mean = m.mean.rowRange(0, 144).clone();
         m.basis = m.basis.rowRange(0, 144).clone();
       }},
  };
  const cv::Mat_<float> builtIn = preparedBuiltInReference();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = fullModel(false);
    c.model(*source);
    const std::string dir = zeq::testing::makeTempDir();
    // Saved under the file name the combined-directory loader reads, so this path is tested rather
    // than load.
    ASSERT_EQ(source->save((dir + "/zeqTracker.model").c_str()), 0);
    auto t = std::make_unique<FaceTracker>();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(t->initialiseWithCombinedModel(dir), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(t->model().hasModel3D);
    // The kept reason starts with the fixed prefix and is exactly what was printed.
    EXPECT_EQ(t->lastError().rfind("Tracker model loaded without the 3D fit: ", 0), 0u) << t->lastError();
    EXPECT_EQ(t->lastError() + "\n", printed);
    EXPECT_EQ(cv::norm(t->model().posePredictor.referenceShape, builtIn, cv::NORM_INF), 0.0);

    // It tracks, and the 3D fit leaves shape3D and the pose alone.
    const cv::Mat_<float> shape = t->model().initialShape.clone();
    // shape3D has 198 rows for 66 points of x, y, z, and the pose has six values. With the 3D fit
    // off, calcShape3D must leave both exactly as given.
    cv::Mat_<float> shape3D = cv::Mat_<float>(198, 1, 5.f), pose = (cv::Mat_<float>(6, 1) << 0, 0, 0, 60, 60, 1);
    const cv::Mat_<float> shape3DBefore = shape3D.clone(), poseBefore = pose.clone();
    t->calcShape3D(shape, shape3D, pose);
    EXPECT_EQ(cv::norm(shape3D, shape3DBefore, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(pose, poseBefore, cv::NORM_INF), 0.0);
    cv::Mat_<unsigned char> image(240, 320);
    cv::randu(image, 0, 255);
    // A box reset and one update on random pixels must still track, returning 1 without any 3D
    // model.
    ASSERT_TRUE(t->reset(100, 60, 120, 120));
    EXPECT_EQ(t->update(image.ptr(), image.cols, image.rows), 1);
  }
  // A clean model loads without a message.
  auto clean = std::make_unique<FaceTracker>();
  // The unmodified full model reads with no message and with its 3D fit on, so the message above
  // comes only from the 3D faults.
  const std::vector<unsigned char> bytes = bytesOf(*fullModel(false));
  EXPECT_EQ(readBytes(*clean, bytes), 0);
  EXPECT_EQ(clean->lastError(), "");
  EXPECT_TRUE(clean->model().hasModel3D);
}

// The same bytes loaded from a directory and from memory must give identical initial shapes and
// pose references. Writing the memory-loaded model must reproduce the bytes.
TEST(TrackerModel, MemoryModelReadsLikeTheFile) {
  auto source = fullModel();
  const std::vector<unsigned char> bytes = bytesOf(*source);
  const std::string dir = zeq::testing::makeTempDir();
  zeq::testing::writeFileBytes(dir + "/zeqTracker.model", bytes);
  auto fromDir = std::make_unique<FaceTracker>();
  auto fromMemory = std::make_unique<FaceTracker>();
  ASSERT_EQ(fromDir->initialiseWithCombinedModel(dir), 0);
  ASSERT_EQ(fromMemory->initialiseWithCombinedModel(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(bytesOf(*fromMemory), bytes);
  expectSame(fromMemory->model().initialShape, fromDir->model().initialShape, "initialShape");
  expectSame(fromMemory->model().posePredictor.referenceShape, fromDir->model().posePredictor.referenceShape,
             "pose reference");
  // Buffers of 0, 3, one third and all but 300 bytes are each truncated somewhere, and each must
  // be refused with a kept reason.
  for (std::size_t cut : {std::size_t(0), std::size_t(3), bytes.size() / 3, bytes.size() - 300}) {
    auto t = std::make_unique<FaceTracker>();
    EXPECT_EQ(t->initialiseWithCombinedModel(bytes.data(), cut), -1) << cut;
    EXPECT_FALSE(t->lastError().empty()) << cut;
  }
}

}  // namespace

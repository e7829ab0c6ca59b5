// The model shipped in models/ must load through the engine's combined-model
// entry and track the fixture faces from a detector box.
#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "../tools/zeq-train/IrisLabels.h"
#include "../tools/zeq-train/Landmarks.h"
#include "../tools/zeq-train/ShapeModelBuilder.h"
#include "engine/detection/FaceDetector.h"
#include "engine/tracking/EyeCentres.h"
#include "engine/tracking/FaceTracker.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace zeq::train;

const std::string kModels = zeq::testing::sourceDir() + "/models";
const std::string kData = zeq::testing::sourceDir() + "/tests/data";

// The detection that belongs to the annotated face: first with the plug-in's
// fixed search, then with a finer one. Some fixtures defeat the frontal
// detector (a face turned by 30 degrees); they get the box the detector
// typically reports for a face (square, 1.155 landmark widths, centred
// horizontally and 0.18 landmark heights above the landmarks' centre,
// measured on the training photos), so that tracking is still checked.
cv::Rect typicalDetection(const cv::Mat_<float>& truth) {
  const cv::Rect2f b = landmarkBox(truth);
  const float side = 1.155f * b.width;
  const float cx = b.x + 0.5f * b.width, cy = b.y + 0.5f * b.height - 0.18f * b.height;
  return cv::Rect(static_cast<int>(cx - 0.5f * side), static_cast<int>(cy - 0.5f * side), static_cast<int>(side),
                  static_cast<int>(side));
}

bool detectFace(const cv::Mat& grey, const cv::Mat_<float>& truth, cv::Rect& face) {
  zeq::FaceDetector detector;
  if (!detector.load(kModels + "/face.xml")) return false;
  // The tracker's own search, then a finer one for the fixtures it misses.
  zeq::SearchSettings finer;
  finer.scaleStep = 1.05;
  finer.neighbours = 3;
  finer.minSide = 40;
  for (const zeq::SearchSettings& s : {zeq::SearchSettings(), finer}) {
    std::vector<cv::Rect> boxes;
    detector.search(grey, boxes, s);
    double best = -1;
    for (const auto& b : boxes) {
      const double score = matchDetection(b, truth);
      if (score > best) {
        best = score;
        face = b;
      }
    }
    if (best >= 0) return true;
  }
  face = typicalDetection(truth);
  return false;
}

TEST(ShippedModelTest, LoadsAsCombinedModelWithEverySection) {
  zeq::FaceTracker tracker;
  ASSERT_EQ(tracker.initialiseWithCombinedModel(kModels), 0);
  EXPECT_EQ(tracker.numLandmarks(), kPoints);
  EXPECT_GE(tracker.model().frontalRegressors.size(), 3u);
  EXPECT_EQ(tracker.model().frontalRegressors.size(), tracker.model().positiveYawRegressors.size());
  EXPECT_EQ(tracker.model().frontalRegressors.size(), tracker.model().negativeYawRegressors.size());
  EXPECT_TRUE(tracker.model().hasFeatureParameters);
  EXPECT_TRUE(tracker.model().hasModel3D);
  EXPECT_EQ(tracker.model().deformationModel3D.dimension(), 3 * (kPoints - 17));
  EXPECT_EQ(tracker.model().firstEyeIndices.total(), 6u);
  EXPECT_EQ(tracker.model().secondEyeIndices.total(), 6u);
  EXPECT_LE(fs::file_size(kModels + "/zeqTracker.model"), 30u * 1000 * 1000);
}

// How tracking of a fixture starts: from a face box (the detector's, or the
// typical detector box when the detector misses the face), or, for a face
// turned beyond what the frontal detector finds, from the shape the tracker
// would hold after following the head there: the reference face aligned onto
// the face and shifted by 5 % of the eye-corner distance.
enum class Start { FaceBox, Followed };
struct Case {
  const char* stem;
  Start start;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.stem; }

class ShippedModelFixtureTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShippedModelFixtureTest, TracksTheAnnotatedFace) {
  const std::string stem = GetParam().stem;
  std::string image = kData + "/" + stem + ".jpg";
  if (!fs::exists(image)) image = kData + "/" + stem + ".png";
  std::vector<cv::Point2f> points;
  if (!fs::exists(image) || !readPts(kData + "/" + stem + ".pts", points))
    GTEST_SKIP() << "fixture " << stem << " is not in tests/data";
  const cv::Mat_<float> truth = toShape66(points);
  ASSERT_FALSE(truth.empty());
  cv::Mat colour = cv::imread(image, cv::IMREAD_COLOR), grey;
  ASSERT_FALSE(colour.empty());
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);

  zeq::FaceTracker tracker;
  ASSERT_EQ(tracker.initialiseWithCombinedModel(kModels), 0);
  if (GetParam().start == Start::FaceBox) {
    cv::Rect face;
    const bool detected = detectFace(grey, truth, face);
    SCOPED_TRACE(detected ? "detected face" : "typical detector box");
    const cv::Rect placed = zeq::FaceDetector::trackerBox(face);
    ASSERT_TRUE(tracker.reset(placed.x, placed.y, placed.width, placed.height));
  } else {
    ASSERT_TRUE(tracker.reset(0, 0, 100, 100));  // clears the state; the shape is replaced below
    tracker.shape = applySimilarity(alignSimilarity(tracker.model().initialShape, truth), tracker.model().initialShape);
    const float shift = static_cast<float>(0.05 * interocular(truth));
    for (int i = 0; i < kPoints; ++i) tracker.shape(2 * i) += shift;
  }
  const double placedError = normalisedError(tracker.shape, truth);
  for (int update = 0; update < 3; ++update)
    ASSERT_EQ(tracker.update(grey.data, grey.cols, grey.rows), 1) << "lost at update " << update;
  const double error = normalisedError(tracker.shape, truth);
  EXPECT_LT(error, 0.1) << "placed at " << placedError;
  EXPECT_LT(error, placedError);
  EXPECT_GE(cv::mean(tracker.confidence)[0], tracker.threshold);
}

// When the face leaves the picture the confidence must fall below the
// threshold, so that the plug-in searches again instead of tracking nothing.
TEST(ShippedModelTest, LosesTheFaceWhenItDisappears) {
  std::vector<cv::Point2f> points;
  const cv::Mat colour = cv::imread(kData + "/takeo.png", cv::IMREAD_COLOR);
  if (colour.empty() || !readPts(kData + "/takeo.pts", points)) GTEST_SKIP() << "fixture takeo is not in tests/data";
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::Mat flat(grey.size(), CV_8U, cv::Scalar(128)), noise(grey.size(), CV_8U);
  cv::randu(noise, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(5, 5), 2.0);
  for (const cv::Mat& empty : {flat, noise}) {
    zeq::FaceTracker tracker;
    ASSERT_EQ(tracker.initialiseWithCombinedModel(kModels), 0);
    cv::Rect face;
    detectFace(grey, toShape66(points), face);
    const cv::Rect placed = zeq::FaceDetector::trackerBox(face);
    ASSERT_TRUE(tracker.reset(placed.x, placed.y, placed.width, placed.height));
    for (int update = 0; update < 3; ++update) ASSERT_EQ(tracker.update(grey.data, grey.cols, grey.rows), 1);
    int result = 1;
    for (int update = 0; update < 2 && result == 1; ++update) result = tracker.update(empty.data, empty.cols, empty.rows);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(tracker.shape.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ShippedModelFixtureTest,
                         ::testing::Values(Case{"einstein", Start::FaceBox}, Case{"takeo", Start::FaceBox},
                                           Case{"breakingbad", Start::Followed}));

// The shipped eye-centre stages find the pupils: on held-out photos the
// engine's eye centres lie much nearer the iris labels than the eye contours'
// centres they start from.
TEST(ShippedModelTest, EyeCentresLandOnTheIrisesOfHeldOutPhotos) {
  const std::string shared = zeq::testing::sharedDataDir();
  if (shared.empty() || !fs::exists(shared + "/faces/human_iris.csv"))
    GTEST_SKIP() << "../shared/data/faces (photos and iris labels) is absent";
  std::map<std::string, IrisLabel> labels;
  ASSERT_TRUE(readIrisLabels(shared + "/faces/human_iris.csv", labels));
  zeq::FaceTracker tracker;
  ASSERT_EQ(tracker.initialiseWithCombinedModel(kModels), 0);
  ASSERT_FALSE(tracker.model().eyeRegressors.empty());
  zeq::FaceDetector detector;
  ASSERT_TRUE(detector.load(kModels + "/face.xml"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared + "/faces/human")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".pts" || splitOf(name) != Split::Validation) continue;
    if (labels.count(photoStem(name))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  double contour = 0, engine = 0;
  int eyes = 0;
  for (std::size_t i = 0; i < names.size() && eyes < 120; ++i) {
    const fs::path path = fs::path(shared) / "faces" / "human" / names[i];
    std::vector<cv::Point2f> points;
    if (!readPts(fs::path(path).replace_extension(".pts").string(), points)) continue;
    const cv::Mat_<float> truth = toShape66(points);
    const cv::Mat grey = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    std::vector<cv::Rect> boxes;
    detector.search(grey, boxes);
    cv::Rect face;
    double best = -1;
    for (const auto& b : boxes)
      if (matchDetection(b, truth) > best) best = matchDetection(b, truth), face = b;
    if (best < 0 || truth.empty()) continue;
    const cv::Rect placed = zeq::FaceDetector::trackerBox(face);
    if (!tracker.reset(placed.x, placed.y, placed.width, placed.height)) continue;
    bool tracked = true;
    for (int update = 0; update < 3; ++update) tracked = tracked && tracker.update(grey.data, grey.cols, grey.rows) == 1;
    cv::Point2f centres[2];
    if (!tracked || tracker.eyePoints.size() != 2 ||
        !zeq::eyeCentres(tracker.shape, tracker.model().firstEyeIndices, tracker.model().secondEyeIndices, centres[0],
                         centres[1]))
      continue;
    const IrisLabel& label = labels.at(photoStem(names[i]));
    for (int k = 0; k < 2; ++k) {
      contour += cv::norm(centres[k] - label.centre[k]) / eyeWidth(truth, k);
      engine += cv::norm(tracker.eyePoints[k] - label.centre[k]) / eyeWidth(truth, k);
      ++eyes;
    }
  }
  ASSERT_GE(eyes, 80) << "too few held-out photos tracked";
  RecordProperty("eye_error_contour", std::to_string(contour / eyes));
  RecordProperty("eye_error_engine", std::to_string(engine / eyes));
  EXPECT_LT(engine, 0.75 * contour) << "mean eye widths: contour " << contour / eyes << ", engine " << engine / eyes;
}

}  // namespace

// The search for a face to start on: the default search is the frontal
// cascade's whole-frame pass and nothing else; the extended one finds what it
// misses (small, rolled and turned faces, a face just lost) within one cycle of
// frames, and starts the tracker close enough to keep the face.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detection/FaceSearch.h"
#include "support/TestSupport.h"
#include "tracker/Tracker.h"

namespace {

const std::string kModels = zeq::testing::sourceDir() + "/models";

// A frontal face filling most of a 150 x 225 photo (a detector box of about 110 pixels).
cv::Mat takeo() { return cv::imread(zeq::testing::sourceDir() + "/tests/data/takeo.png", cv::IMREAD_GRAYSCALE); }

// The photo shrunk by `scale` and turned by `degrees` (counter-clockwise on
// screen) about its centre, in the middle of a flat 640 x 480 frame.
cv::Mat inFrame(const cv::Mat& photo, double scale, double degrees) {
  cv::Mat small;
  cv::resize(photo, small, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Mat frame(480, 640, CV_8U, cv::Scalar(120));
  const cv::Rect middle((640 - small.cols) / 2, (480 - small.rows) / 2, small.cols, small.rows);
  small.copyTo(frame(middle));
  if (degrees != 0.0) {
    cv::Mat turned;
    cv::warpAffine(frame, turned, cv::getRotationMatrix2D(cv::Point2f(320, 240), degrees, 1.0), frame.size(),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    frame = turned;
  }
  return frame;
}

class FaceSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(frontal_.load(kModels + "/face.xml"));
    ASSERT_TRUE(profile_.load(kModels + "/profile.xml"));
    ASSERT_FALSE(takeo().empty());
  }

  // Searching frames until the search finds a face; -1 when one whole cycle finds none.
  int framesToFind(zeq::FaceSearch& search, const cv::Mat& frame, std::vector<zeq::FoundFace>& found) {
    const int cycle = std::max(1, search.cycleLength(frame.size(), frontal_, profile_));
    for (int f = 0; f < cycle; ++f) {
      search.run(frontal_, profile_, frame, found);
      if (!found.empty()) return f + 1;
    }
    return -1;
  }

  zeq::FaceDetector frontal_, profile_;
};

TEST_F(FaceSearchTest, DefaultOptionsAreTheDetectorsOwnSearchBiggestFirst) {
  // Two faces of different sizes; the default search must list exactly the
  // detector's faces, the biggest moved to the front.
  cv::Mat frame(480, 640, CV_8U, cv::Scalar(120));
  cv::Mat big, small;
  cv::resize(takeo(), big, cv::Size(), 1.8, 1.8, cv::INTER_LINEAR);
  cv::resize(takeo(), small, cv::Size(), 0.9, 0.9, cv::INTER_AREA);
  big(cv::Rect(0, 0, big.cols, 400)).copyTo(frame(cv::Rect(300, 40, big.cols, 400)));
  small.copyTo(frame(cv::Rect(20, 100, small.cols, small.rows)));
  std::vector<cv::Rect> expected;
  frontal_.search(frame, expected);
  ASSERT_EQ(expected.size(), 2u) << "the fixture needs both faces found";
  zeq::FaceSearch search;
  std::vector<zeq::FoundFace> found;
  search.run(frontal_, profile_, frame, found);
  ASSERT_EQ(found.size(), expected.size());
  EXPECT_GT(found[0].box.area(), found[1].box.area());
  for (const zeq::FoundFace& f : found) {
    EXPECT_EQ(f.angle, 0.f);
    EXPECT_EQ(f.view, 0);
    EXPECT_TRUE(f.box == expected[0] || f.box == expected[1]);
  }
}

TEST_F(FaceSearchTest, FindsWhatTheDefaultSearchMissesWithinOneCycle) {
  struct Case {
    const char* what;
    double scale, degrees;
    int options;
    float angle;  // the turn of the frame that finds it upright (0: the frame itself)
  };
  const Case cases[] = {
      {"a face of about 55 pixels", 0.5, 0.0, 0, 0.f},
      {"a face rolled by 25 degrees", 1.4, 25.0, zeq::SearchOptions::kRolled, -zeq::FaceSearch::kRollAngle},
      {"a face rolled by -25 degrees", 1.4, -25.0, zeq::SearchOptions::kRolled, zeq::FaceSearch::kRollAngle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat frame = inFrame(takeo(), c.scale, c.degrees);
    zeq::FaceSearch search;
    std::vector<zeq::FoundFace> found;
    ASSERT_EQ(framesToFind(search, frame, found), -1) << "the default search must miss it for this test";
    zeq::SearchOptions options;
    options.minFaceSide = 40;
    options.options = c.options;
    search.setOptions(options);
    EXPECT_GT(framesToFind(search, frame, found), 0);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].angle, c.angle);
    const cv::Rect box = found[0].frameBox();
    EXPECT_NEAR(box.x + 0.5 * box.width, 320, 0.25 * box.width);
  }
}

TEST_F(FaceSearchTest, ProfileLooksReadOppositeYawOnAPhotoAndItsMirrorImage) {
  const std::string shared = zeq::testing::sharedDataDir();
  if (shared.empty()) GTEST_SKIP() << "needs ../shared/data (a turned face among the annotated photos)";
  const cv::Mat photo = cv::imread(shared + "/faces/human/helen_150557677_1.jpg", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(photo.empty());
  cv::Mat mirrored;
  cv::flip(photo, mirrored, 1);
  zeq::SearchOptions options;
  options.options = zeq::SearchOptions::kTurned;
  int views[2] = {0, 0};
  cv::Rect boxes[2];
  for (int m = 0; m < 2; ++m) {
    // The first face a profile look finds within one cycle (the upright looks
    // of the cycle may find the face too).
    zeq::FaceSearch search;
    search.setOptions(options);
    const cv::Mat& frame = m ? mirrored : photo;
    std::vector<zeq::FoundFace> found;
    for (int f = 0; f < search.cycleLength(frame.size(), frontal_, profile_) && views[m] == 0; ++f) {
      search.run(frontal_, profile_, frame, found);
      for (const zeq::FoundFace& face : found)
        if (face.view != 0 && views[m] == 0) {
          views[m] = face.view;
          boxes[m] = face.box;
        }
    }
  }
  EXPECT_NE(views[0], 0);
  EXPECT_EQ(views[1], -views[0]);
  EXPECT_NEAR(boxes[1].x, photo.cols - boxes[0].x - boxes[0].width, 4);
}

TEST_F(FaceSearchTest, LooksAroundALostFaceFirst) {
  // A face smaller than the search's smallest (80) is found at once where the
  // tracked face was lost, and not elsewhere in the frame.
  const cv::Mat frame = inFrame(takeo(), 0.6, 0.0);
  zeq::SearchOptions options;
  options.options = zeq::SearchOptions::kRolled;
  zeq::FaceSearch search;
  search.setOptions(options);
  std::vector<zeq::FoundFace> found;
  search.run(frontal_, profile_, frame, found);
  ASSERT_TRUE(found.empty()) << "the whole-frame search must miss it for this test";
  search.lost(cv::Rect(290, 215, 60, 65));
  search.run(frontal_, profile_, frame, found);
  ASSERT_FALSE(found.empty());
  EXPECT_NEAR(found[0].frameBox().x + 0.5 * found[0].frameBox().width, 320, 20);

  zeq::FaceSearch elsewhere;
  elsewhere.setOptions(options);
  elsewhere.lost(cv::Rect(20, 20, 70, 80));
  elsewhere.run(frontal_, profile_, frame, found);
  EXPECT_TRUE(found.empty());
}

TEST_F(FaceSearchTest, TrackerStartsOnARolledFaceTurnedWithIt) {
  zeq::Tracker tracker;
  ASSERT_EQ(tracker.initialise(kModels.c_str()), 0);
  tracker.setDetector(frontal_);
  zeq::SearchOptions options;
  options.options = zeq::SearchOptions::kRolled;
  tracker.setSearchOptions(options);
  for (double degrees : {25.0, -25.0}) {
    SCOPED_TRACE(degrees);
    const cv::Mat frame = inFrame(takeo(), 1.4, degrees);
    tracker.searchAgain();
    int status = 0;
    for (int f = 0; f < tracker.searchCycle(frame.size()) && status != zeq::status::kTracked; ++f)
      status = tracker.track(frame);
    ASSERT_EQ(status, zeq::status::kTracked);
    for (int f = 0; f < 3; ++f) ASSERT_EQ(tracker.track(frame), zeq::status::kTracked);
    // On screen (y down) a counter-clockwise turn reads as a negative eye-line angle.
    const cv::Mat_<float>& s = tracker.faceTracker->shape;
    const double eyeLine = std::atan2(s(2 * 45 + 1) - s(2 * 36 + 1), s(2 * 45) - s(2 * 36)) * 180.0 / CV_PI;
    EXPECT_NEAR(eyeLine, -degrees, 6.0);
  }
}

}  // namespace

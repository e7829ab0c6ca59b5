// Several faces: two development clips side by side are two people in front of
// one camera. Both must be found and kept, each under its own id, the
// single-face results must follow the face tracked longest, and a face that
// leaves and comes back must come back under a new id while the other keeps
// its own. Needs the shared clips and the shipped model.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/TestSupport.h"
#include "tracker/FaceSessions.h"

namespace {

const std::string kModels = zeq::testing::sourceDir() + "/models";
constexpr int kSide = 320;
constexpr int kFrames = 240;

bool loadTracker(zeq::Tracker& t, const zeq::FaceDetector& detector) {
  if (t.initialise(kModels.c_str()) != 0) return false;
  t.setDetector(detector);
  return true;
}

struct FacesRun {
  std::map<int, int> firstFrame;      // side -> first frame with a face there
  std::map<int, int> trackedFrames;   // side -> frames with a face there, from the first on
  std::map<int, std::set<int>> ids;   // side -> ids seen there
  int primaryChanges = 0;
  int lastPrimarySide = -1;
  zeq::SearchOptions searchAfter;     // face 0's search settings after the last frame
  int ownModels = 0;                  // faces seen with a model other than face 0's
  bool smoothingAfter = true;         // face 0's smoothing after the last frame
};

// Tracks the frames with up to two faces; blank (side, from, to) covers one
// side with flat grey for those frames; side kFaceZeroSide: the side face 0 is
// on when the blank starts.
constexpr int kFaceZeroSide = -2;
FacesRun track(std::vector<cv::Mat> frames, int blankSide = -1, int from = 0, int to = 0,
               const zeq::SearchOptions& search = zeq::SearchOptions(), bool smoothing = true) {
  FacesRun run;
  zeq::FaceDetector detector;
  if (!detector.load(kModels + "/face.xml")) {
    ADD_FAILURE() << "no detector in " << kModels;
    return run;
  }
  zeq::Tracker primary;
  if (!loadTracker(primary, detector)) {
    ADD_FAILURE() << "shipped model not loadable";
    return run;
  }
  primary.setSearchOptions(search);
  zeq::FaceSessions sessions;
  // As the plug-in does: further faces hold face 0's model.
  sessions.setLoader([&primary](zeq::Tracker& t) { return t.shareModel(primary) == 0; });
  EXPECT_FALSE(sessions.setMaxFaces(0));
  EXPECT_FALSE(sessions.setMaxFaces(9));
  EXPECT_TRUE(sessions.setMaxFaces(2));
  EXPECT_TRUE(sessions.prepare());
  // As the plug-in sets it: on every face, prepared or not.
  primary.setSmoothing(smoothing);
  sessions.setSmoothing(smoothing);
  int lastPrimaryId = 0;
  for (int f = 0; f < static_cast<int>(frames.size()); ++f) {
    cv::Mat& frame = frames[static_cast<std::size_t>(f)];
    if (blankSide == kFaceZeroSide && f == from) blankSide = run.lastPrimarySide;
    if (blankSide >= 0 && f >= from && f < to) frame(cv::Rect(blankSide * kSide, 0, kSide, 480)).setTo(110);
    const int status = sessions.track(primary, frame);
    const int count = sessions.count(primary);
    EXPECT_EQ(status > 0, count > 0) << "frame " << f;
    std::set<int> sidesNow;
    for (int i = 0; i < count; ++i) {
      int id = 0;
      const zeq::Tracker* t = sessions.face(primary, i, &id);
      const float* p = t ? t->getPoints() : nullptr;
      if (t && t->faceTracker && !t->faceTracker->sharesModelWith(*primary.faceTracker)) ++run.ownModels;
      if (!p) {
        ADD_FAILURE() << "face " << i << " of " << count << " has no points at frame " << f;
        continue;
      }
      float x = 0.f;
      for (int k = 0; k < zeq::Tracker::kOutputPoints; ++k) x += p[2 * k] / zeq::Tracker::kOutputPoints;
      const int side = x < kSide ? 0 : 1;
      EXPECT_TRUE(sidesNow.insert(side).second) << "two faces on one side at frame " << f;
      run.ids[side].insert(id);
      if (!run.firstFrame.count(side)) run.firstFrame[side] = f;
      ++run.trackedFrames[side];
      if (i == 0) run.lastPrimarySide = side;
      if (i == 0 && id != lastPrimaryId) {
        ++run.primaryChanges;
        lastPrimaryId = id;
      }
    }
  }
  run.searchAfter = primary.searchOptions();
  run.smoothingAfter = primary.getSmoothing();
  return run;
}

class SeveralFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev = zeq::testing::sharedDataDir().empty() ? "" : zeq::testing::sharedDataDir() + "/video/dev";
    if (dev.empty()) GTEST_SKIP() << "the shared data (../shared/data) is not beside the checkout";
    frames_ = zeq::testing::sideBySideClips(dev + "/liveportrait_d14.mp4", dev + "/liveportrait_d10.mp4", kSide,
                                            kFrames);
    if (static_cast<int>(frames_.size()) < kFrames) GTEST_SKIP() << "the development clips are not readable";
  }
  std::vector<cv::Mat> frames_;
};

TEST_F(SeveralFaces, BothPeopleAreTrackedUnderTheirOwnIds) {
  const FacesRun run = track(frames_);
  for (int side : {0, 1}) {
    ASSERT_TRUE(run.firstFrame.count(side)) << "no face found on side " << side;
    const int possible = kFrames - run.firstFrame.at(side);
    EXPECT_GE(run.trackedFrames.at(side), 0.99 * possible) << "side " << side;
    EXPECT_EQ(run.ids.at(side).size(), 1u) << "side " << side << " changed ids";
  }
  EXPECT_NE(*run.ids.at(0).begin(), *run.ids.at(1).begin());
  EXPECT_EQ(run.primaryChanges, 1);  // face 0 stays the face found first
  EXPECT_EQ(run.ownModels, 0);
}

TEST_F(SeveralFaces, AFaceThatLeavesComesBackUnderANewIdAndTheOtherKeepsItsOwn) {
  const FacesRun run = track(frames_, 1, 80, 120);
  ASSERT_TRUE(run.ids.count(0) && run.ids.count(1));
  EXPECT_EQ(run.ids.at(0).size(), 1u);
  EXPECT_EQ(run.ids.at(1).size(), 2u);
  EXPECT_GT(*run.ids.at(1).rbegin(), *run.ids.at(0).begin());
}

TEST_F(SeveralFaces, WhenFaceZeroLeavesTheOtherTakesItsPlace) {
  // The search settings belong to the session, not to the face: they stay
  // with face 0 when another face takes its place.
  zeq::SearchOptions search;
  search.minFaceSide = 60;
  search.options = zeq::SearchOptions::kRolled;
  // So do the engine settings, and the faces keep sharing face 0's model.
  const FacesRun run = track(frames_, kFaceZeroSide, 80, 120, search, false);
  EXPECT_TRUE(run.searchAfter == search);
  EXPECT_FALSE(run.smoothingAfter);
  EXPECT_EQ(run.ownModels, 0);
  // Face 0 is the face found first, then the other one, which stays face 0 when
  // the first comes back as the younger face.
  EXPECT_EQ(run.primaryChanges, 2);
  ASSERT_TRUE(run.ids.count(0) && run.ids.count(1));
  EXPECT_EQ(run.ids.at(0).size() + run.ids.at(1).size(), 3u);
}

TEST_F(SeveralFaces, TrackingStartsOnTheBiggestFace) {
  zeq::FaceDetector detector;
  zeq::Tracker tracker;
  ASSERT_TRUE(detector.load(kModels + "/face.xml"));
  ASSERT_TRUE(loadTracker(tracker, detector));
  // The right face shrunk to 60 %: a bystander further back. Either side.
  for (int small : {0, 1}) {
    SCOPED_TRACE(small ? "small face on the right" : "small face on the left");
    cv::Mat frame = frames_.front().clone();
    const cv::Rect half(small * kSide, 80, kSide, kSide);
    cv::Mat shrunk;
    cv::resize(frame(half), shrunk, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    frame(half).setTo(110);
    shrunk.copyTo(frame(cv::Rect(half.x + 64, half.y + 64, shrunk.cols, shrunk.rows)));
    tracker.searchAgain();
    ASSERT_EQ(tracker.track(frame), 1);
    ASSERT_GE(tracker.lastDetections().size(), 2u) << "both faces must be found for this test";
    const float* p = tracker.getPoints();
    ASSERT_NE(p, nullptr);
    const bool onTheRight = p[2 * 15] > kSide;  // an eye point
    EXPECT_EQ(onTheRight, small == 0);
  }
}

}  // namespace

// Iris labels of the eye-centre training: the file reader keeps what parses
// and nothing else, a mirrored photo's labels land where its mirrored shape's
// eyes are (eyes swapped), and the horizontal offset measure reads eye widths
// along the eye line.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../tools/zeq-train/IrisLabels.h"
#include "engine/tracking/EyeCentres.h"
#include "support/TestSupport.h"

namespace {

using namespace zeq::train;

// A plain 66-point face: eyes 40 px wide, outer corners 120 px apart.
cv::Mat_<float> face() {
  cv::Mat_<float> s(2 * kPoints, 1);
  for (int i = 0; i < kPoints; ++i) {
    s(2 * i) = 100.f + 2.f * i;
    s(2 * i + 1) = 150.f + (i % 7);
  }
  const float eyes[12][2] = {{40, 100}, {53, 95}, {67, 95}, {80, 100}, {67, 105}, {53, 105},
                             {120, 100}, {133, 95}, {147, 95}, {160, 100}, {147, 105}, {133, 105}};
  for (int k = 0; k < 12; ++k) {
    s(2 * (36 + k)) = eyes[k][0];
    s(2 * (36 + k) + 1) = eyes[k][1];
  }
  return s;
}

TEST(IrisLabels, ReaderKeepsTheRowsThatParse) {
  const std::string path = zeq::testing::makeTempDir() + "/iris.csv";
  {
    std::ofstream out(path);
    out << "name,eye1_x,eye1_y,eye2_x,eye2_y,eye1_inside_contour,eye2_inside_contour\n"
        << "good_1,10.5,20,30,40.25,1,0\n"
        << "short_row,1,2,3\n"
        << "not_a_number,1,x,3,4,1,1\n"
        << "huge,1e30,2,3,4,1,1\n"
        << "nan_row,nan,2,3,4,1,1\n"
        << ",1,2,3,4,1,1\n"
        << "good_2,1,2,3,4,0,1\n";
  }
  std::map<std::string, IrisLabel> labels;
  ASSERT_TRUE(readIrisLabels(path, labels));
  ASSERT_EQ(labels.size(), 2u);
  const IrisLabel& a = labels.at("good_1");
  EXPECT_EQ(a.centre[0], cv::Point2f(10.5f, 20.f));
  EXPECT_EQ(a.centre[1], cv::Point2f(30.f, 40.25f));
  EXPECT_TRUE(a.inside[0]);
  EXPECT_FALSE(a.inside[1]);
  EXPECT_FALSE(labels.at("good_2").inside[0]);
  std::remove(path.c_str());
  EXPECT_FALSE(readIrisLabels(path, labels));
  EXPECT_EQ(photoStem("dir/helen_123_1.jpg"), "helen_123_1");
}

TEST(IrisLabels, MirroredLabelsFollowTheMirroredShape) {
  const cv::Mat_<float> s = face();
  IrisLabel l;
  // Each label 3 px right and 2 px below its eye's contour centre.
  cv::Point2f c[2];
  ASSERT_TRUE(zeq::eyeCentres(s, cv::Mat_<int>(), cv::Mat_<int>(), c[0], c[1]));
  for (int k = 0; k < 2; ++k) l.centre[k] = c[k] + cv::Point2f(3.f, 2.f);
  l.inside[0] = false;
  const int width = 300;
  const cv::Mat_<float> ms = mirrorShape(s, width);
  const IrisLabel m = mirroredIris(l, width);
  cv::Point2f mc[2];
  ASSERT_TRUE(zeq::eyeCentres(ms, cv::Mat_<int>(), cv::Mat_<int>(), mc[0], mc[1]));
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(m.centre[k].x, mc[k].x - 3.f, 1e-4) << "eye " << k;
    EXPECT_NEAR(m.centre[k].y, mc[k].y + 2.f, 1e-4) << "eye " << k;
    // The offsets in eye widths keep their size and turn their sign.
    EXPECT_NEAR(horizontalOffset(ms, k, m.centre[k], mc[k]), -horizontalOffset(s, 1 - k, l.centre[1 - k], c[1 - k]),
                1e-6);
  }
  EXPECT_TRUE(m.inside[0]);
  EXPECT_FALSE(m.inside[1]);
}

TEST(IrisLabels, HorizontalOffsetIsInEyeWidthsAlongTheEyeLine) {
  cv::Mat_<float> s = face();
  const cv::Point2f centre(60.f, 100.f);
  EXPECT_NEAR(eyeWidth(s, 0), 40.0, 1e-9);
  EXPECT_NEAR(horizontalOffset(s, 0, centre + cv::Point2f(10.f, 7.f), centre), 0.25, 1e-9);
  // Rolled by 90 degrees (eye line pointing down the image): x offsets no longer count.
  cv::Mat_<float> rolled(s.size());
  for (int i = 0; i < kPoints; ++i) {
    rolled(2 * i) = -s(2 * i + 1);
    rolled(2 * i + 1) = s(2 * i);
  }
  EXPECT_NEAR(horizontalOffset(rolled, 0, cv::Point2f(-100.f + 7.f, 60.f + 10.f), cv::Point2f(-100.f, 60.f)), 0.25,
              1e-6);
}

}  // namespace

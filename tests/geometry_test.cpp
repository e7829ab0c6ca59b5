/*
 * Checks the 2D geometry helpers: fitting a similarity between a shape and its transformed copy
 * recovers the transform, inversion round-trips, and each helper's result for wrong-sized,
 * singular, coincident or empty input is pinned, as is how the bounding box truncates.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/regression/geometry.h"

namespace {

using zeq::geo::alignPoints2d;
using zeq::geo::invertTransform2d;
using zeq::geo::transform2d;

cv::Mat_<float> sampleShape() {
  return (cv::Mat_<float>(8, 1) << 10, 20, 40, 22, 35, 60, 12, 55);
}

// ASSERT_EQ on a size mismatch returns only from this helper, so the calling test goes on.
void expectMatNear(const cv::Mat_<float>& a, const cv::Mat_<float>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_LE(cv::norm(a, b, cv::NORM_INF), tol) << a << "\nvs\n" << b;
}

TEST(Geometry, AlignRecoversKnownSimilarities) {
  const cv::Mat_<float> s = sampleShape();
  struct Case {
    const char* name;
    float a, b, tx, ty;
  } cases[] = {
      {"identity", 1, 0, 0, 0},
      {"scale 2 about the origin", 2, 0, 0, 0},
      {"rotation by 90 degrees", 0, 1, 0, 0},
      {"rotated, scaled and shifted", 0.8f * std::cos(0.3f), 0.8f * std::sin(0.3f), -12.5f, 7.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows [a -b tx; b a ty] rotate by atan2(b, a) and scale by hypot(a, b), so a = 0, b = 1 turns
    // the points 90 degrees.
    const cv::Mat_<float> M = (cv::Mat_<float>(2, 3) << c.a, -c.b, c.tx, c.b, c.a, c.ty);
    const cv::Mat_<float> fitted = alignPoints2d(s, transform2d(s, M));
    expectMatNear(fitted, M, 1e-3);
  }
}

TEST(Geometry, AlignOfMismatchedOrCoincidentPoints) {
  EXPECT_TRUE(alignPoints2d(sampleShape(), cv::Mat_<float>::zeros(6, 1)).empty());
  const cv::Mat_<float> same = (cv::Mat_<float>(4, 1) << 3, 3, 3, 3);
  // All points coincide, so no scale or angle is defined; only a finite 2 x 3 result is required.
  const cv::Mat_<float> M = alignPoints2d(same, same);
  ASSERT_EQ(M.size(), cv::Size(3, 2));
  for (float v : M) EXPECT_TRUE(std::isfinite(v));
}

TEST(Geometry, InvertTransform) {
  const cv::Mat_<float> M = (cv::Mat_<float>(2, 3) << 2, 0, 4, 0, 2, 6);
  // Halving undoes the scale, and the shift becomes -(4, 6) / 2 = (-2, -3).
  expectMatNear(invertTransform2d(M), (cv::Mat_<float>(2, 3) << 0.5f, 0, -2, 0, 0.5f, -3), 1e-6);
  const cv::Mat_<float> zero = cv::Mat_<float>::zeros(2, 3);
  // A singular transform is not refused: diagonal entries near 1e8 with zero shift are expected,
  // within 1e2.
  expectMatNear(invertTransform2d(zero), (cv::Mat_<float>(2, 3) << 1e8f, 0, 0, 0, 1e8f, 0), 1e2);
  EXPECT_TRUE(invertTransform2d(cv::Mat_<float>::eye(3, 3)).empty());

  // 0.6 and 0.8 make a pure rotation (0.36 + 0.64 = 1), so the round trip must give the points
  // back.
  const cv::Mat_<float> R = (cv::Mat_<float>(2, 3) << 0.6f, -0.8f, 5, 0.8f, 0.6f, -2);
  const cv::Mat_<float> s = sampleShape();
  expectMatNear(transform2d(transform2d(s, R), invertTransform2d(R)), s, 1e-4);
}

TEST(Geometry, TransformKeepsLayoutAndRefusesBadTransforms) {
  const cv::Mat_<float> row = (cv::Mat_<float>(1, 4) << 1, 2, 3, 4);
  const cv::Mat_<float> shift = (cv::Mat_<float>(2, 3) << 1, 0, 10, 0, 1, 20);
  // Out of place, a 1 x 4 row comes back as a 4 x 1 column; in place, below, the row keeps its
  // shape; (1, 2) and (3, 4) move by (10, 20).
  const cv::Mat_<float> out = transform2d(row, shift);
  EXPECT_EQ(out.size(), cv::Size(1, 4));
  expectMatNear(out, (cv::Mat_<float>(4, 1) << 11, 22, 13, 24), 1e-6);

  cv::Mat_<float> inPlace = row.clone();
  zeq::geo::transform2d_inplace(inPlace, shift);
  EXPECT_EQ(inPlace.size(), row.size());
  expectMatNear(inPlace, (cv::Mat_<float>(1, 4) << 11, 22, 13, 24), 1e-6);

  // A wrong-sized transform is reported and leaves the points alone, instead of
  // ending the host process.
  expectMatNear(transform2d(sampleShape(), cv::Mat_<float>::eye(3, 3)), sampleShape(), 0);
  cv::Mat_<float> untouched = sampleShape();
  zeq::geo::transform2d_inplace(untouched, cv::Mat_<float>());
  expectMatNear(untouched, sampleShape(), 0);
}

TEST(Geometry, BoundingBoxTruncatesExtent) {
  const cv::Mat_<float> s = (cv::Mat_<float>(4, 1) << 1.7f, 2.2f, 4.1f, 3.9f);
  // The extent is truncated, not the corners: x spans 4.1 - 1.7 = 2.4 and gives width 2, y spans
  // 1.7 and gives height 1, from origin (1, 2).
  EXPECT_EQ(zeq::geo::calcBoundingBox(s), cv::Rect(1, 2, 2, 1));
  EXPECT_EQ(zeq::geo::calcBoundingBox(cv::Mat_<float>()), cv::Rect(0, 0, 0, 0));
}

}  // namespace

#pragma once
// Iris (pupil) centre labels of the annotated photos: reading the CSV, the
// mirrored labels and the eye-width error measure. Header-only so that the
// trainer, the evaluator and their tests share one copy.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "Landmarks.h"

namespace zeq {
namespace train {

// Eye 0 is the eye of landmarks 36-41 (the image's left), eye 1 of 42-47.
struct IrisLabel {
  cv::Point2f centre[2];
  bool inside[2] = {true, true};  // the centre lies inside that eye's annotated contour
};

// Photo stem (file name without extension) -> labels. Rows that do not parse
// (wrong field count, non-finite or absurd coordinates) are skipped; false when
// the file cannot be opened or holds no usable row.
inline bool readIrisLabels(const std::string& path, std::map<std::string, IrisLabel>& out) {
  out.clear();
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1000) continue;
    std::stringstream ss(line);
    std::string name, field;
    if (!std::getline(ss, name, ',') || name.empty() || name == "name") continue;
    double v[6];
    int k = 0;
    while (k < 6 && std::getline(ss, field, ',')) {
      char* end = nullptr;
      v[k] = std::strtod(field.c_str(), &end);
      if (end == field.c_str()) break;
      ++k;
    }
    if (k != 6) continue;
    bool ok = true;
    for (int i = 0; i < 4; ++i) ok = ok && std::isfinite(v[i]) && std::abs(v[i]) < 1e6;
    if (!ok) continue;
    IrisLabel l;
    l.centre[0] = cv::Point2f(static_cast<float>(v[0]), static_cast<float>(v[1]));
    l.centre[1] = cv::Point2f(static_cast<float>(v[2]), static_cast<float>(v[3]));
    l.inside[0] = v[4] > 0.5;
    l.inside[1] = v[5] > 0.5;
    out[name] = l;
  }
  return !out.empty();
}

// The labels of the horizontally flipped photo (x -> width - 1 - x): the eyes
// swap, as the landmarks of a mirrored shape do.
inline IrisLabel mirroredIris(const IrisLabel& l, int imageWidth) {
  IrisLabel m;
  for (int e = 0; e < 2; ++e) {
    m.centre[e] = cv::Point2f(static_cast<float>(imageWidth - 1) - l.centre[1 - e].x, l.centre[1 - e].y);
    m.inside[e] = l.inside[1 - e];
  }
  return m;
}

// The stem of a photo file name, the key of its labels.
inline std::string photoStem(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Width of an eye (outer to inner corner) of a 66-point shape.
inline double eyeWidth(const cv::Mat_<float>& shape, int eye) {
  const int a = eye == 0 ? layout::kFirstOuterEyeCorner : layout::kSecondOuterEyeCorner;
  const int b = eye == 0 ? layout::kFirstInnerEyeCorner : layout::kSecondInnerEyeCorner;
  return std::hypot(double(shape(2 * a)) - shape(2 * b), double(shape(2 * a + 1)) - shape(2 * b + 1));
}

// Horizontal offset of a point from an eye's centre in eye widths, along the
// line from the first eye's outer corner to the second's (image left to right).
inline double horizontalOffset(const cv::Mat_<float>& shape, int eye, cv::Point2f point, cv::Point2f centre) {
  const cv::Point2d a(shape(2 * layout::kFirstOuterEyeCorner), shape(2 * layout::kFirstOuterEyeCorner + 1));
  const cv::Point2d b(shape(2 * layout::kSecondOuterEyeCorner), shape(2 * layout::kSecondOuterEyeCorner + 1));
  const cv::Point2d axis = b - a;
  const double len = std::hypot(axis.x, axis.y), w = eyeWidth(shape, eye);
  if (!(len > 0) || !(w > 0)) return NAN;
  const cv::Point2d d(double(point.x) - centre.x, double(point.y) - centre.y);
  return (d.x * axis.x + d.y * axis.y) / len / w;
}

}  // namespace train
}  // namespace zeq

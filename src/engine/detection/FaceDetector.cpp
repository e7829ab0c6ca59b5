/*
 * Loads one cascade into OpenCV's classifier and, where it accepts it, the Haar evaluator, then
 * sends each search to the evaluator when it holds the cascade and to OpenCV otherwise. read must
 * succeed before detect, candidates or search return anything; load reads the whole file into
 * memory and passes it to read.
 */
#include "engine/detection/FaceDetector.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "engine/model/Utf8File.h"

namespace zeq {

bool FaceDetector::read(const cv::FileNode& root) {
  cv::CascadeClassifier loaded;
  try {
    if (!loaded.read(root) || loaded.empty()) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  HaarCascade fast;
  // A cascade the evaluator refuses leaves it empty, so searches fall back to OpenCV; only
  // OpenCV's load decides success.
  if (!fast.read(root)) fast = HaarCascade();
  // Members change only after both reads, so a failed read leaves the detector as it was.
  opencv_ = loaded;
  fast_ = std::move(fast);
  return true;
}

bool FaceDetector::load(const std::string& path) {
  // Read through the UTF-8 opener: FileStorage would open a narrow path.
  FILE* f = openUtf8(path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), f)) > 0;) text.append(chunk, got);
  std::fclose(f);
  try {
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    return fs.isOpened() && read(fs.getFirstTopLevelNode());
  } catch (const cv::Exception&) {
    return false;
  }
}

cv::Size FaceDetector::window() const {
  if (!fast_.empty()) return fast_.window();
  return opencv_.empty() ? cv::Size() : opencv_.getOriginalWindowSize();
}

void FaceDetector::detect(const cv::Mat& grey, std::vector<cv::Rect>& faces, double scaleFactor, int minNeighbours,
                          cv::Size minSize, cv::Size maxSize) {
  faces.clear();
  // The negated test also rejects a NaN scale factor; every refusal leaves faces empty.
  if (empty() || grey.empty() || grey.type() != CV_8UC1 || !(scaleFactor > 1.0)) return;
  if (!fast_.empty()) {
    fast_.detect(grey, faces, scaleFactor, minNeighbours, minSize, maxSize);
    return;
  }
  opencv_.detectMultiScale(grey, faces, scaleFactor, minNeighbours, 0, minSize, maxSize);
}

void FaceDetector::candidates(const cv::Mat& grey, std::vector<cv::Rect>& windows, double scaleFactor,
                              cv::Size minSize, cv::Size maxSize) {
  windows.clear();
  if (empty() || grey.empty() || grey.type() != CV_8UC1 || !(scaleFactor > 1.0)) return;
  if (!fast_.empty()) {
    fast_.candidates(grey, windows, scaleFactor, minSize, maxSize);
    return;
  }
  // Zero neighbours makes OpenCV return the accepted windows ungrouped.
  opencv_.detectMultiScale(grey, windows, scaleFactor, 0, 0, minSize, maxSize);
}

cv::Rect FaceDetector::trackerBox(const cv::Rect& d) {
  // E.g. (100,100,200,200) gives (110,140,180,180): 5% in, 20% down, 90% of each side.
  return cv::Rect(d.x + static_cast<int>(0.05f * d.width), d.y + static_cast<int>(0.2f * d.height),
                  static_cast<int>(0.9f * d.width), static_cast<int>(0.9f * d.height));
}

void FaceDetector::search(const cv::Mat& grey, std::vector<cv::Rect>& faces, const SearchSettings& settings) {
  faces.clear();
  if (empty() || grey.empty() || grey.type() != CV_8UC1) return;
  // equalised_ is reused across frames, so repeated searches do not reallocate it.
  cv::equalizeHist(grey, equalised_);
  detect(equalised_, faces, settings.scaleStep, settings.neighbours, cv::Size(settings.minSide, settings.minSide));
}

}  // namespace zeq

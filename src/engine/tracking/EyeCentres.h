#pragma once
#include <opencv2/core.hpp>

namespace zeq {

// The centre of each eye of an interleaved 2D shape, wherever the system needs
// one (placement, the eye-centre stages' start, the flow's two extra points):
// the single-precision sum of the eye's landmarks divided by their count. The
// landmarks are the model's eye index tables when both fit the shape, else the
// two six-point eye contours of the 66-landmark layout. False when neither
// applies (tables that do not fit and fewer than 66 landmarks).
bool eyeCentres(const cv::Mat_<float>& shape, const cv::Mat_<int>& firstIndices, const cv::Mat_<int>& secondIndices,
                cv::Point_<float>& first, cv::Point_<float>& second);

}  // namespace zeq

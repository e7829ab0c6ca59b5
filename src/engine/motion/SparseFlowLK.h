#pragma once
#include <vector>

#include <opencv2/core.hpp>

namespace zeq {

// Sparse pyramidal Lucas-Kanade flow that gives, bit for bit, what OpenCV 4.6's
// cv::SparsePyrLKOpticalFlow::calc gives on x86-64 for 8-bit one-channel
// pyramids from cv::buildOpticalFlowPyramid, with its 4-lane accumulation
// order kept: in AVX2 registers where the processor has them, otherwise in
// 128-bit ones (OpenCV's universal intrinsics: SSE2, or NEON on arm64, where
// the same arithmetic gives the same bits as on x86-64 for points that are
// numbers; OpenCV's own arm64 build sums in another order). Without derivatives in the previous pyramid it
// makes them only in each point's window, where OpenCV makes them over the
// whole image of every level.
class SparseFlowLK {
 public:
  // Which kernel calc() runs: the widest the processor has, or the 128-bit
  // one every processor has (for tests and benchmarks that compare the two).
  enum class Kernel { Widest, Portable };
  explicit SparseFlowLK(Kernel kernel = Kernel::Widest) : kernel_(kernel) {}

  // The solver's settings, as cv::SparsePyrLKOpticalFlow::create takes them.
  struct Settings {
    cv::Size winSize{21, 21};
    int maxLevel = 3;
    cv::TermCriteria criteria{cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01};
    int flags = 0;  // 0 or cv::OPTFLOW_USE_INITIAL_FLOW
    double minEigThreshold = 1e-4;
  };

  // True when calc() can take this case (8-bit one-channel pyramids of one
  // image size, padded as buildOpticalFlowPyramid pads them, derivatives in the
  // previous one or not, in a build with 128-bit vectors). Otherwise the
  // caller uses OpenCV.
  static bool handles(const std::vector<cv::Mat>& prevPyr, const std::vector<cv::Mat>& nextPyr,
                      const Settings& settings);

  // As cv::SparsePyrLKOpticalFlow::calc with these settings. Returns false
  // (outputs untouched) when handles() is false. As there, err is meaningful
  // only for points whose status is 1.
  bool calc(const std::vector<cv::Mat>& prevPyr, const std::vector<cv::Mat>& nextPyr,
            const std::vector<cv::Point2f>& prevPts, std::vector<cv::Point2f>& nextPts,
            std::vector<unsigned char>& status, std::vector<float>& err, const Settings& settings);

 private:
  // Where the levels are in the two pyramids.
  struct Layout {
    int maxLevel = 0;  // the deepest level both pyramids and the settings allow
    int prevStep = 1;  // between level images of the previous pyramid (2 with derivatives)
    int nextStep = 1;
  };
  static bool layout(const std::vector<cv::Mat>& prevPyr, const std::vector<cv::Mat>& nextPyr,
                     const Settings& settings, Layout& out);

  Kernel kernel_;
  // The window buffers of the points, kept between frames so that a frame
  // allocates nothing.
  std::vector<short> scratch_;
};

}  // namespace zeq

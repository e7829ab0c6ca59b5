// Feeds arbitrary bytes to every model reader, and runs two frames through any
// model that the loader accepts: whatever loads must track without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <opencv2/core.hpp>

#include "engine/tracking/FaceTracker.h"
#include "engine/descriptor/FeatParameters.h"
#include "engine/regression/LinearModel.h"
#include "engine/regression/LinearShapeClassifier.h"
#include "engine/regression/LinearShapeRegressor.h"
#include "engine/regression/ShapeRefinement.h"
#include "engine/model/MatrixRecord.h"
#include "engine/model/Reader.h"

namespace {

constexpr int kSide = 96;

const cv::Mat_<unsigned char>& frame() {
  static const cv::Mat_<unsigned char> image = [] {
    cv::Mat_<unsigned char> m(kSide, kSide);
    cv::RNG rng(3);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
  }();
  return image;
}

void track(zeq::FaceTracker& t) {
  if (!t.reset(16, 16, 64, 64)) return;
  for (int i = 0; i < 2; ++i) t.update(frame().ptr(), kSide, kSide);
}

template <typename Record>
void readRecord(const std::uint8_t* data, std::size_t size) {
  zeq::io::Reader in(data, size);
  Record r;
  r.read(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loaders print every refusal; millions of them only slow the run down.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  cv::setNumThreads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    zeq::io::Reader in(data, size);
    zeq::FeatParameters p;
    zeq::readFeatParameters(in, p);
  }
  {
    zeq::io::Reader in(data, size);
    cv::Mat_<float> m;
    zeq::io::readMat(m, in);
  }
  readRecord<zeq::LinearModel>(data, size);
  readRecord<zeq::LinearShapeRegressor>(data, size);
  readRecord<zeq::LinearShapeClassifier>(data, size);
  readRecord<zeq::ShapeRefinement>(data, size);

  auto tracker = std::make_unique<zeq::FaceTracker>();
  if (tracker->initialiseWithCombinedModel(data, size) == 0) {
    track(*tracker);
    // A second face on the same model, tracked in turn with the first.
    auto other = std::make_unique<zeq::FaceTracker>();
    other->shareModel(*tracker);
    track(*other);
    track(*tracker);
    return 0;
  }
  // A model without 3D section is refused from memory, yet tracks when a 3D
  // file completes it: read it as such a model, without the file.
  auto bare = std::make_unique<zeq::FaceTracker>();
  zeq::io::Reader in(data, size);
  if (bare->read(in) == 0 && !bare->model().frontalRegressors.empty()) {
    bare->editModel().initialShape = bare->model().frontalRegressors[0].referenceShape.clone();
    track(*bare);
  }
  return 0;
}

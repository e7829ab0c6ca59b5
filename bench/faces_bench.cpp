// Cost per frame of tracking several faces, through the tracking sessions
// alone (no colour conversion): two development clips side by side in a
// 640 x 480 frame, tracked as one face, as two faces, each face alone (the
// other half blank), and one face while the sessions keep looking for a
// second. The mean includes the frames that search for more faces. Needs
// ../shared/data.
#include <algorithm>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/TestSupport.h"
#include "tracker/FaceSessions.h"

namespace {

constexpr int kSide = 320;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

// blank: 0 none, 1 the right half, 2 the left half.
const std::vector<cv::Mat>& frames(int blank) {
  static std::vector<cv::Mat> both, left, right;
  if (both.empty()) {
    const std::string dev = zeq::testing::sharedDataDir() + "/video/dev";
    for (const cv::Mat& frame :
         zeq::testing::sideBySideClips(dev + "/liveportrait_d14.mp4", dev + "/liveportrait_d10.mp4", kSide, 240)) {
      both.push_back(frame);
      left.push_back(frame.clone());
      left.back()(cv::Rect(kSide, 0, kSide, 480)).setTo(110);
      right.push_back(frame.clone());
      right.back()(cv::Rect(0, 0, kSide, 480)).setTo(110);
    }
  }
  return blank == 1 ? left : blank == 2 ? right : both;
}

void BM_Faces(benchmark::State& state, int maxFaces, int blank) {
  cv::setNumThreads(1);
  const std::string models = zeq::testing::sourceDir() + "/models";
  const std::vector<cv::Mat>& clip = frames(blank);
  zeq::FaceDetector detector;
  zeq::Tracker primary;
  if (clip.size() < 2 || !detector.load(models + "/face.xml") || primary.initialise(models.c_str()) != 0) {
    state.SkipWithError("needs the shipped model and ../shared/data/video/dev");
    return;
  }
  primary.setDetector(detector);
  zeq::FaceSessions sessions;
  // Further faces hold face 0's model and detector, as in the plug-in.
  sessions.setLoader([&](zeq::Tracker& t) { return t.shareModel(primary) == 0; });
  sessions.setMaxFaces(maxFaces);
  sessions.prepare();
  const int n = static_cast<int>(clip.size());
  int i = 0, step = 1;
  for (int k = 0; k < 10; ++k) sessions.track(primary, clip[static_cast<std::size_t>(k)]);
  i = 9;
  std::vector<double> ms;
  long faces = 0;
  for (auto _ : state) {
    if (i + step < 0 || i + step >= n) step = -step;
    i += step;
    const double t0 = threadCpuMs();
    sessions.track(primary, clip[static_cast<std::size_t>(i)]);
    ms.push_back(threadCpuMs() - t0);
    faces += sessions.count(primary);
  }
  if (ms.empty()) return;
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["mean_ms"] = mean;
  state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(ms.size());
}

BENCHMARK_CAPTURE(BM_Faces, one_face_of_two, 1, 0)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Faces, two_faces, 2, 0)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Faces, left_face_alone, 1, 1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Faces, right_face_alone, 1, 2)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Faces, left_face_looking_for_more, 2, 1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

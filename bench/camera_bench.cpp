// The host's side of the plug-in's camera: what one poll costs the game's
// thread while the camera is slower than the game. The camera is a stand-in
// read on the plug-in's own thread: one that has no frame ready at all, and
// one that delivers a frame every 33 ms (a 30 fps camera polled as fast as
// possible). Tracking is off, so the figures are the poll's own cost.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "plugin/PluginInternal.h"
#include "plugin/UnityPluginInterface.h"
#include "support/GatedCapture.h"

namespace {

using zeq::testing::Gate;
using zeq::testing::GatedCapture;

void BM_PollWithNoFrameReady(benchmark::State& state) {
  ZEQ_UnityTrackerRelease();
  auto gate = std::make_shared<Gate>();
  zeq::plugin::startCameraCapture(std::make_unique<GatedCapture>(gate, cv::Size(640, 480)), false);
  int status = 0, frames = 0;
  for (auto _ : state) {
    const int polled = ZEQ_UnityPollVideoCapture(&status);
    frames += polled == 1;
    benchmark::DoNotOptimize(polled);
  }
  gate->finish();
  ZEQ_UnityCloseVideoCapture();
  state.counters["frames"] = frames;
}
BENCHMARK(BM_PollWithNoFrameReady);

void BM_PollA30FpsCamera(benchmark::State& state) {
  ZEQ_UnityTrackerRelease();
  auto gate = std::make_shared<Gate>();
  gate->frameTime = std::chrono::microseconds(33333);
  zeq::plugin::startCameraCapture(std::make_unique<GatedCapture>(gate, cv::Size(640, 480)), false);
  int status = 0, frames = 0;
  for (auto _ : state) {
    const int polled = ZEQ_UnityPollVideoCapture(&status);
    frames += polled == 1;
    benchmark::DoNotOptimize(polled);
  }
  gate->finish();
  ZEQ_UnityCloseVideoCapture();
  state.counters["frames"] = frames;
}
BENCHMARK(BM_PollA30FpsCamera)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

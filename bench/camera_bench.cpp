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

// Polls the plug-in's camera from the game's thread. frameTime 0: a camera
// whose frames never come (the gate is never opened).
void pollCamera(benchmark::State& state, std::chrono::microseconds frameTime) {
  ZEQ_UnityTrackerRelease();
  auto gate = std::make_shared<Gate>();
  gate->frameTime = frameTime;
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

void BM_PollWithNoFrameReady(benchmark::State& state) { pollCamera(state, std::chrono::microseconds(0)); }
BENCHMARK(BM_PollWithNoFrameReady);

void BM_PollA30FpsCamera(benchmark::State& state) { pollCamera(state, std::chrono::microseconds(33333)); }
BENCHMARK(BM_PollA30FpsCamera)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

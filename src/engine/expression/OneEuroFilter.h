#pragma once

namespace zeq {

// A low-pass filter whose cutoff rises with the signal's speed: still signals
// are smoothed hard (little jitter), fast ones pass with little lag. Casiez,
// Roussel and Vogel, "1 Euro Filter", CHI 2012.
class OneEuroFilter {
 public:
  struct Settings {
    float minCutoff = 1.0f;         // Hz: the cutoff of a still signal
    float beta = 0.0f;              // how much the cutoff rises per unit/s of speed
    float derivativeCutoff = 1.0f;  // Hz: smoothing of the speed estimate
  };

  OneEuroFilter() = default;
  explicit OneEuroFilter(const Settings& settings) : settings_(settings) {}

  // The filtered value of x, dt seconds after the previous sample (the first
  // sample after reset passes unchanged). A dt that is not positive and finite
  // leaves the state as it is and returns the last output.
  float filter(float x, float dt);
  void reset() { primed_ = false; }

 private:
  Settings settings_;
  bool primed_ = false;
  float x_ = 0.f;
  float dx_ = 0.f;
};

}  // namespace zeq

#include "engine/expression/OneEuroFilter.h"

#include <cmath>

namespace zeq {

namespace {

// Weight of the new sample in an exponential smoother with this cutoff.
float smoothing(float cutoff, float dt) {
  const float tau = 1.f / (2.f * 3.14159265f * cutoff);
  return 1.f / (1.f + tau / dt);
}

}  // namespace

float OneEuroFilter::filter(float x, float dt) {
  if (!std::isfinite(x)) return x_;
  if (!primed_) {
    primed_ = true;
    x_ = x;
    dx_ = 0.f;
    return x_;
  }
  if (!(dt > 0.f) || !std::isfinite(dt)) return x_;
  const float dx = (x - x_) / dt;
  dx_ += smoothing(settings_.derivativeCutoff, dt) * (dx - dx_);
  const float cutoff = settings_.minCutoff + settings_.beta * std::fabs(dx_);
  x_ += smoothing(cutoff, dt) * (x - x_);
  return x_;
}

}  // namespace zeq

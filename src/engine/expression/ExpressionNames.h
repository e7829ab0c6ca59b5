#pragma once
// The expression coefficients, in the order every interface reports them. The
// names are the blendshape names avatar rigs are built to consume; Left and
// Right are the person's own sides (the person's left eye is on the image's
// right in an unmirrored camera picture).
#include <array>

namespace zeq {
namespace expression {

enum Coefficient : int {
  kEyeBlinkLeft,
  kEyeBlinkRight,
  kEyeWideLeft,
  kEyeWideRight,
  kEyeSquintLeft,
  kEyeSquintRight,
  kJawOpen,
  kJawLeft,
  kJawRight,
  kMouthClose,
  kMouthSmileLeft,
  kMouthSmileRight,
  kMouthFrownLeft,
  kMouthFrownRight,
  kMouthStretchLeft,
  kMouthStretchRight,
  kMouthPucker,
  kMouthFunnel,
  kMouthLeft,
  kMouthRight,
  kMouthUpperUpLeft,
  kMouthUpperUpRight,
  kMouthLowerDownLeft,
  kMouthLowerDownRight,
  kBrowDownLeft,
  kBrowDownRight,
  kBrowInnerUp,
  kBrowOuterUpLeft,
  kBrowOuterUpRight,
  // Gaze, from each pupil's offset in its eye; In is towards the nose.
  kEyeLookInLeft,
  kEyeLookOutLeft,
  kEyeLookUpLeft,
  kEyeLookDownLeft,
  kEyeLookInRight,
  kEyeLookOutRight,
  kEyeLookUpRight,
  kEyeLookDownRight,
  kCount
};

inline constexpr std::array<const char*, kCount> kNames = {
    "eyeBlinkLeft",     "eyeBlinkRight",     "eyeWideLeft",         "eyeWideRight",         "eyeSquintLeft",
    "eyeSquintRight",   "jawOpen",           "jawLeft",             "jawRight",             "mouthClose",
    "mouthSmileLeft",   "mouthSmileRight",   "mouthFrownLeft",      "mouthFrownRight",      "mouthStretchLeft",
    "mouthStretchRight", "mouthPucker",      "mouthFunnel",         "mouthLeft",            "mouthRight",
    "mouthUpperUpLeft", "mouthUpperUpRight", "mouthLowerDownLeft",  "mouthLowerDownRight",  "browDownLeft",
    "browDownRight",    "browInnerUp",       "browOuterUpLeft",     "browOuterUpRight",     "eyeLookInLeft",
    "eyeLookOutLeft",   "eyeLookUpLeft",     "eyeLookDownLeft",     "eyeLookInRight",       "eyeLookOutRight",
    "eyeLookUpRight",   "eyeLookDownRight"};

// The coefficient a mirror image of the face shows instead (Left and Right swapped).
constexpr int mirrored(int c) {
  switch (c) {
    case kEyeBlinkLeft: return kEyeBlinkRight;
    case kEyeBlinkRight: return kEyeBlinkLeft;
    case kEyeWideLeft: return kEyeWideRight;
    case kEyeWideRight: return kEyeWideLeft;
    case kEyeSquintLeft: return kEyeSquintRight;
    case kEyeSquintRight: return kEyeSquintLeft;
    case kJawLeft: return kJawRight;
    case kJawRight: return kJawLeft;
    case kMouthSmileLeft: return kMouthSmileRight;
    case kMouthSmileRight: return kMouthSmileLeft;
    case kMouthFrownLeft: return kMouthFrownRight;
    case kMouthFrownRight: return kMouthFrownLeft;
    case kMouthStretchLeft: return kMouthStretchRight;
    case kMouthStretchRight: return kMouthStretchLeft;
    case kMouthLeft: return kMouthRight;
    case kMouthRight: return kMouthLeft;
    case kMouthUpperUpLeft: return kMouthUpperUpRight;
    case kMouthUpperUpRight: return kMouthUpperUpLeft;
    case kMouthLowerDownLeft: return kMouthLowerDownRight;
    case kMouthLowerDownRight: return kMouthLowerDownLeft;
    case kBrowDownLeft: return kBrowDownRight;
    case kBrowDownRight: return kBrowDownLeft;
    case kBrowOuterUpLeft: return kBrowOuterUpRight;
    case kBrowOuterUpRight: return kBrowOuterUpLeft;
    case kEyeLookInLeft: return kEyeLookInRight;
    case kEyeLookInRight: return kEyeLookInLeft;
    case kEyeLookOutLeft: return kEyeLookOutRight;
    case kEyeLookOutRight: return kEyeLookOutLeft;
    case kEyeLookUpLeft: return kEyeLookUpRight;
    case kEyeLookUpRight: return kEyeLookUpLeft;
    case kEyeLookDownLeft: return kEyeLookDownRight;
    case kEyeLookDownRight: return kEyeLookDownLeft;
    default: return c;
  }
}

}  // namespace expression
}  // namespace zeq

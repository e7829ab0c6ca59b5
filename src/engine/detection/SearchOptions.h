#pragma once
// What a host may ask of the face search beyond the default one.

namespace zeq {

struct SearchOptions {
  // Option bits.
  static constexpr int kRolled = 1;  // faces tilted in the image plane by up to about 30 degrees
  static constexpr int kTurned = 2;  // faces turned towards a profile
  static constexpr int kAllOptions = kRolled | kTurned;
  // Detector box sides a host may ask for, and the default search's.
  static constexpr int kSmallestFace = 20;
  static constexpr int kLargestFace = 1024;
  static constexpr int kDefaultFace = 80;

  int minFaceSide = kDefaultFace;
  int options = 0;

  // True for values a host may set.
  static bool valid(int minFaceSide, int options) {
    return minFaceSide >= kSmallestFace && minFaceSide <= kLargestFace && (options & ~kAllOptions) == 0;
  }
  // Anything but the default search: smaller faces, or any option.
  bool extended() const { return minFaceSide < kDefaultFace || options != 0; }
  bool operator==(const SearchOptions& o) const { return minFaceSide == o.minFaceSide && options == o.options; }
  bool operator!=(const SearchOptions& o) const { return !(*this == o); }
};

}  // namespace zeq

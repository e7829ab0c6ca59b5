#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/common/ImageLimits.h"
#include "engine/detection/FaceDetector.h"
#include "engine/detection/FaceSearch.h"
#include "engine/expression/ExpressionEstimator.h"
#include "engine/tracking/FaceTracker.h"
#include "engine/tracking/LandmarkLayout.h"

// The two plain-name factory functions are part of the plug-in's public surface.
#if defined(_WIN32)
#define ZEQ_EXPORT __declspec(dllexport)
#else
#define ZEQ_EXPORT __attribute__((visibility("default")))
#endif

namespace zeq {

// What one frame of tracking came to (the plug-in reports these as its status).
namespace status {
constexpr int kTracked = 1;
constexpr int kLost = 0;
constexpr int kNoFace = -50;
constexpr int kPlacementRefused = -51;
constexpr int kEngineError = -52;
constexpr int kBadFrame = -53;
constexpr int kNoDetector = -54;
}  // namespace status

// One tracking session: owns the engine and the face detector, searches a
// frame for a face while none is tracked, places the engine on the first one,
// updates it on every later frame until the face is lost, and republishes a
// fixed subset of 30 landmarks plus camera-space results.
class Tracker {
 public:
  static constexpr int kOutputPoints = layout::kPublishedCount;
  // The engine landmark behind each output slot.
  static constexpr const std::array<int, kOutputPoints>& selected = layout::kPublished;

  Tracker() = default;
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void releaseData();
  // New engine from "<modelDir>/zeqTracker.model" (and "/3d.pts"); 0 or -1.
  // A null directory creates the engine but loads nothing and returns -1.
  int initialise(const char* modelDir);
  // New engine from the bytes of a combined model file; the same result and
  // engine as initialise() on a directory holding just that file. 0 or -1.
  int initialiseFromMemory(const unsigned char* data, std::size_t size);
  // New engine from one combined model file; the engine's load result.
  int load(const char* path);
  // New engine on other's loaded model, which both then hold (no loading, no
  // copy: the trackers of several faces), with other's detector and engine
  // settings (smoothing, threshold). 0, or -1 (no model) when other has no
  // completely loaded model.
  int shareModel(const Tracker& other);

  // Reason of the last failed initialise/initialiseFromMemory/load or track(),
  // or the warning of a model loaded without its 3D fit; empty after a clean load.
  const std::string& lastError() const { return lastError_; }

  // Exchanges everything both trackers own (engine, detector, search state,
  // published results, reference distances, head-transform state, last
  // error), so a model can be loaded into a spare tracker and put in place only
  // once it loaded.
  void swap(Tracker& other) noexcept;
  // Exchanges only the search (detector, profile cascade, options and where
  // it is in its cycle): after swap() the search goes back to the session that
  // owns it while the faces stay exchanged.
  void swapSearch(Tracker& other) noexcept;

  // The detector the search runs; a tracker without one cannot search.
  void setDetector(const FaceDetector& detector) { detector_ = detector; }
  const FaceDetector& detector() const { return detector_; }
  // The profile cascade the extended search looks for turned faces with
  // (empty: turned faces are not looked for).
  void setProfileDetector(const FaceDetector& detector) { profile_ = detector; }
  const FaceDetector& profileDetector() const { return profile_; }
  // What the search looks for; takes effect from the next searching frame.
  void setSearchOptions(const SearchOptions& options) { search_.setOptions(options); }
  const SearchOptions& searchOptions() const { return search_.options(); }
  // Runs the default search on a grey frame (no placement).
  void detect(const cv::Mat& grey, std::vector<cv::Rect>& faces) { detector_.search(grey, faces); }
  // One searching frame of the tracker's own search (no placement), biggest
  // first. wantMore: run the frame's share of the extended search even when
  // the default pass found faces (looking for further faces).
  void find(const cv::Mat& grey, std::vector<FoundFace>& faces, bool wantMore = false) {
    search_.run(detector_, profile_, grey, faces, wantMore);
  }
  // Searching frames one cycle of the extended search takes on frames of this size.
  int searchCycle(const cv::Size& frame) { return search_.cycleLength(frame, detector_, profile_); }
  // The faces the last search of track() found, the biggest (the one it placed on) first.
  const std::vector<FoundFace>& lastDetections() const { return faces_; }

  // One frame of the session, grey: 8-bit, one channel, continuous, sides in
  // 1..kMaxImageSide. While searching: the detector runs on the whole frame and
  // the engine is placed on the biggest face (startOn); then the engine updates.
  // Returns status::kTracked, kLost (the next frame searches), kNoFace,
  // kPlacementRefused, kEngineError, kNoDetector or kBadFrame; for the last
  // three and for a refused placement lastError() says why.
  int track(const cv::Mat& grey);
  // True while the next track() runs the detector.
  bool searching() const { return searching_; }
  // Makes the next track() search again (the face it tracks is given up).
  void searchAgain() { searching_ = true; }

  // The steps of track(), for callers that choose the face themselves.
  // > 0 tracked, 0 lost or nothing to track, -1 without an engine; searching
  // afterwards unless tracked.
  int update(const unsigned char* grey, int width, int height);
  // Places the engine's reference shape into the face box; false when there is
  // no engine, no loaded model, no 66-landmark reference shape or the box is
  // invalid. Tracking (not searching) afterwards only when placed.
  bool reset(int x, int y, int width, int height);
  // reset() on the box a detection puts the tracker in (FaceDetector::trackerBox).
  bool startOn(const cv::Rect& detection);
  // The same for a face of the extended search: a rolled face's placement is
  // turned with it, a profile starts from its yaw view's reference shape.
  bool startOn(const FoundFace& face);

  // The part of the next width x height frame that track() and update() read
  // while a face is tracked (pixels outside it may hold anything); false when
  // they need the whole frame (searching, no engine or face, the frame after a
  // placement, a face nearly as large as the frame).
  bool frameRegion(int width, int height, cv::Rect& roi) const;

  // The bounding box of the engine's landmarks; empty without a tracked shape.
  cv::Rect faceBox() const;

  int nPoints() const { return kOutputPoints; }
  // 60 floats (x, y per point) / 30 floats; null when the engine tracks nothing.
  const float* getPoints() const;
  const float* getConfidence() const;
  // Copies the published landmarks and confidences out of the engine's current
  // shape (update() does it after every frame).
  void publish();
  // Face width, two half-widths and nose length of the 3D reference face, the
  // yardsticks of getScale3D; zeros without a usable 3D reference.
  const std::array<float, 4>& referenceDistances() const { return referenceDistances_; }

  // Expression coefficients of the tracked face (see ExpressionNames.h);
  // valid() is false until a tracked frame was measured after placement.
  const ExpressionEstimator& expressions() const { return expressions_; }
  // The current tracked face becomes this person's neutral; false without one.
  bool calibrateNeutral();
  // 10 floats: first and second eye centre (x, y, image pixels), first and
  // second gaze (unit x, y, z in the camera frame). Eye centres are the
  // engine's when it located them, else those of the eye contours; gazes are
  // the engine's, else the head's forward direction. False (nothing written)
  // without a tracked face.
  static constexpr int kEyeValues = 10;
  bool getEyes(float* out) const;

  float getPitchRadians() const;
  float getYawRadians() const;
  float getRollRadians() const;
  bool getSmoothing() const;
  void setSmoothing(bool smoothing);
  void setThreshold(float t);

  // Camera-space results. Outputs are left untouched when the engine's state
  // cannot support them (3D shape shorter than the 2D shape, too few points,
  // camera values outside the ranges of cameraUsable, a solve that is not
  // finite as float, puts the head beyond kMaxTranslation or does not explain
  // the landmarks).
  void getTranslation(float& x, float& y, float& z, float focal, float cx, float cy) const;
  void getTranslationInImage(float& x, float& y) const;
  float getScaleInImage() const;
  void getScale3D(float& x, float& y, float& z) const;
  static void calibrationMatrixValues(const float* K, float width, float height, double apertureWidth,
                                      double apertureHeight, double& fovX, double& fovY, double& focalLength,
                                      double& aspectRatio);

  // 4 x 4 head transform (column by column) from the fitted 3D shape and the
  // landmarks; distortion may be null (else 5 coefficients). Each method keeps
  // its last solved pose to refine the next one. The matrix is left untouched
  // for camera values out of range (see cameraUsable) and for a solve that is
  // not finite or puts the head absurdly far away; such a solve is not kept.
  void getTransform(float* matrix, const float* camera, const float* distortion);
  void getTransformEX(float* matrix, const float* camera, const float* distortion, const int* indices,
                      int count);

  // Camera matrix (9 values, row-major) and optional 5 distortion coefficients
  // the solver can work with: finite, focal lengths within kMinFocal..kMaxFocal,
  // principal point and skew within kMaxPrincipal, distortion within kMaxDistortion.
  static bool cameraUsable(const float* camera, const float* distortion);
  static constexpr float kMinFocal = 1.f;
  static constexpr float kMaxFocal = 1e6f;
  static constexpr float kMaxPrincipal = 1e6f;
  static constexpr float kMaxDistortion = 100.f;
  // Largest translation component (in 3D model units) taken as a real head.
  static constexpr double kMaxTranslation = 1e7;

  // Fewest point pairs the pose solver accepts.
  static constexpr int kMinSolverPoints = 4;
  // Largest image side accepted by track() and calibrationMatrixValues.
  static constexpr int kMaxImageSide = ::zeq::kMaxImageSide;

  FaceTracker* faceTracker = nullptr;
  // The stored head-transform poses may seed the next solve; cleared whenever
  // the engine is destroyed or re-placed and whenever there is no face.
  bool reuse_last_frame = false;

 private:
  // Last solved head pose of one transform method.
  struct SolverSeed {
    cv::Mat rvec;
    cv::Mat tvec;
    bool solved = false;
  };

  void replaceEngine();
  void forgetPoses();
  void computeReferenceDistances();
  void solveTransform(const cv::Mat& object, const cv::Mat& image, const float* camera, const float* distortion,
                      SolverSeed& seed, float* matrix);

  int search(const cv::Mat& grey);
  // The steps every start shares: before placing (false when there is no
  // engine or model to place), and after (tracking only when placed).
  bool readyToStart();
  bool startedIf(bool placed);
  bool placeFound(const FoundFace& face, cv::Mat_<float>& placed) const;
  void measureExpressions();

  // The last initialise/load filled the engine completely; placement refuses otherwise.
  bool modelReady_ = false;
  bool searching_ = true;
  std::string lastError_;
  FaceDetector detector_;
  FaceDetector profile_;
  FaceSearch search_;
  std::vector<FoundFace> faces_;
  // The landmarks' box of the last tracked frame: where a lost face is looked for first.
  cv::Rect lastFaceBox_;
  std::array<cv::Point_<float>, kOutputPoints> outputPoints_{};
  std::array<float, kOutputPoints> outputConfidence_{};
  std::array<float, 4> referenceDistances_{};
  ExpressionEstimator expressions_;
  SolverSeed transformSeed_;
  SolverSeed transformEXSeed_;
};

}  // namespace zeq

extern "C" {
ZEQ_EXPORT zeq::Tracker* createzeqTracker();
ZEQ_EXPORT void destroyzeqTracker(zeq::Tracker* t);
}

#pragma once
// The bridge's state and helpers behind the exported functions. Nothing here is
// exported from the library; the unit tests link the bridge statically to reach it.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "plugin/UnityPluginInterface.h"
#include "engine/detection/SearchOptions.h"
#include "tracker/FaceSessions.h"
#include "tracker/Tracker.h"

extern zeq::Tracker tracker;
extern cv::Mat rgbaPreview;
extern bool isTrackerInit;
extern bool isTrackerEnable;
extern int state;
extern int g_rotateCode;
extern double g_dTimeCost[10];
// The grey frame the tracker reads, reused from frame to frame.
extern cv::Mat imgGrey;
extern cv::Mat imgGreyScratch;
// Message of the most recent failure, for ZEQ_UnityGetLastError.
extern std::string g_lastError;
// The last successful initialisation loaded a tracker model.
extern bool isModelLoaded;

// Update from a ready 8-bit grey image: no search, no enable check, no timing.
// -41 before init; otherwise stores the facade's update result in the status and
// returns 0 when tracked, -4 when not. A grey image of the wrong type or size
// gives -53 and changes nothing.
int UpdateTracker(const cv::Mat& grey);
// Kept for old callers; always -1.
int ZEQ_UnityLoad(char* unused);

namespace zeq {
namespace plugin {

// The bridge's status codes: the tracking session's own results, and the
// bridge's for frames that never reach it.
constexpr int kStatusDisabled = 2;
constexpr int kStatusTracked = zeq::status::kTracked;
constexpr int kStatusLost = zeq::status::kLost;
constexpr int kStatusNotUpdated = -1;
constexpr int kStatusNotInitialised = -41;
constexpr int kStatusNoFace = zeq::status::kNoFace;
constexpr int kStatusPlacementRefused = zeq::status::kPlacementRefused;
constexpr int kStatusEngineError = zeq::status::kEngineError;
constexpr int kStatusBadFrameSize = zeq::status::kBadFrame;
constexpr int kStatusNoDetector = zeq::status::kNoDetector;
constexpr int kStatusInternalFailure = -55;
constexpr int kStatusBadLayout = -56;
static_assert(ZEQ_MAX_FRAME_SIDE == zeq::kMaxImageSide, "the interface states the tracker's own frame limit");
static_assert(ZEQ_MAX_FACES == zeq::FaceSessions::kMaxFaces, "the interface states the sessions' own face limit");
static_assert(ZEQ_MIN_FACE_SIDE == zeq::SearchOptions::kSmallestFace &&
                  ZEQ_MAX_FACE_SIDE == zeq::SearchOptions::kLargestFace,
              "the interface states the search's own face sizes");
static_assert(sizeof(ZeqFace) == 164 * 4, "ZeqFace is 4-byte fields without padding");
static_assert(sizeof(ZeqFace::points) == 2 * zeq::Tracker::kOutputPoints * sizeof(float) &&
                  sizeof(ZeqFace::confidence) == zeq::Tracker::kOutputPoints * sizeof(float) &&
                  sizeof(ZeqFace::expressions) == zeq::expression::kEyeLookInLeft * sizeof(float) &&
                  sizeof(ZeqFace::eyeLook) ==
                      (zeq::ExpressionEstimator::kCount - zeq::expression::kEyeLookInLeft) * sizeof(float) &&
                  sizeof(ZeqFace::eyes) == zeq::Tracker::kEyeValues * sizeof(float),
              "ZeqFace holds what the getters publish");


bool validFrameSize(int width, int height);

// What the camera exports do once a capture is open: announce its size, then
// read it in the background (every frame kept for a file, the newest for a
// camera). Tests and benchmarks hand it captures of their own.
void startCameraCapture(std::unique_ptr<cv::VideoCapture> capture, bool keepEveryFrame);

// Truncation towards zero that maps NaN to 0 and saturates at the int range.
int truncateToInt(float v);

// Mean of 100 x confidence over n values in single precision; 0 when n is 0.
float meanConfidencePercent(const float* confidence, int n);

// The eight overlay lines, from angles in radians, the mean confidence in
// percent, the head translation and the host's frame rate.
std::vector<std::string> overlayLines(float pitch, float yaw, float roll, float meanConfidence, float x,
                                      float y, float z, float fps);

}  // namespace plugin
}  // namespace zeq

#include "engine/detection/FaceSearch.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace zeq {

namespace {

// Upright detections, as found faces.
void appendUpright(const std::vector<cv::Rect>& boxes, std::vector<FoundFace>& found) {
  for (const cv::Rect& b : boxes) {
    FoundFace f;
    f.box = b;
    found.push_back(f);
  }
}

// The default pass, which the extended search keeps on every frame.
const SearchSettings kDefaultPass;
// The finer look: more scales and one neighbour fewer find the faces the
// default pass steps over; the classifier's confidence ends the extra false starts.
constexpr double kFineStep = 1.1;
constexpr int kFineNeighbours = 3;
// Faces of the default pass's sizes that it missed are looked for again at
// finer scales still, on the frames the small faces leave.
constexpr double kFinestStep = 1.05;
constexpr int kFinestNeighbours = 2;
// The turned and profile looks: a little coarser, as they cost a warp or a second cascade.
constexpr double kSideStep = 1.2;
// What a unit of searchCost costs in the rolled and profile looks against the
// upright one (measured with the face-free frames of plugin_bench).
constexpr double kRolledWeight = 2.0;
constexpr double kProfileWeight = 2.5;
// The smallest rolled and turned faces looked for: below it their many
// windows would take most of the budget for rare faces.
constexpr int kSideSmallest = 56;
// The most strips one scale is cut into (the smallest faces on a large frame).
constexpr int kMaxStrips = 8;
// Around a lost face the face is most likely still there: fewer neighbours.
constexpr int kReacquireNeighbours = 2;
// The look-around window, in sides of the lost face on each side of it, and
// the face sizes looked for there, in sides of the lost face.
constexpr double kReacquireMargin = 0.75;
constexpr double kReacquireSmallest = 0.6;
constexpr double kReacquireLargest = 2.5;
// The yaw sign the engine reads for the faces OpenCV's profile cascade is
// trained on (their mirror images read the other sign).
constexpr int kProfileYawSign = 1;

bool rolled(int options) { return (options & SearchOptions::kRolled) != 0; }
bool turned(int options) { return (options & SearchOptions::kTurned) != 0; }

// The biggest face first (the player, not a poster or a bystander further
// back), the others in the order found: OpenCV lists groups smallest scale first.
void biggestFirst(std::vector<FoundFace>& faces) {
  const auto biggest = std::max_element(faces.begin(), faces.end(), [](const FoundFace& a, const FoundFace& b) {
    return a.box.area() < b.box.area();
  });
  if (biggest != faces.end()) std::rotate(faces.begin(), biggest, biggest + 1);
}

}  // namespace

cv::Point2f FoundFace::toFrame(cv::Point2f p) const {
  if (angle == 0.f) return p;
  // The inverse of the turn the searched frame was made with.
  const cv::Matx23d m = cv::getRotationMatrix2D(centre, -angle, 1.0);
  return cv::Point2f(static_cast<float>(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)),
                     static_cast<float>(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)));
}

cv::Rect FoundFace::frameBox() const {
  if (angle == 0.f) return box;
  const cv::Point2f c = toFrame(cv::Point2f(box.x + 0.5f * box.width, box.y + 0.5f * box.height));
  return cv::Rect(cvRound(c.x - 0.5f * box.width), cvRound(c.y - 0.5f * box.height), box.width, box.height);
}

double searchCost(const cv::Size& image, const cv::Size& window, double scaleStep, int minSide, int maxSide) {
  if (window.width < 1 || window.height < 1 || !(scaleStep > 1.0)) return 0.0;
  double total = 0.0;
  for (double f = 1.0;; f *= scaleStep) {
    const cv::Size w(cvRound(window.width * f), cvRound(window.height * f));
    const cv::Size scaled(cvRound(image.width / f), cvRound(image.height / f));
    if (scaled.width < window.width || scaled.height < window.height) break;
    if (maxSide > 0 && (w.width > maxSide || w.height > maxSide)) break;
    if (w.width < minSide || w.height < minSide) continue;
    const int step = HaarCascade::windowStride(f);
    const double windows = static_cast<double>((scaled.width - window.width) / step + 1) *
                           static_cast<double>((scaled.height - window.height) / step + 1);
    // Each scale's image is resized and integrated before its windows are tried.
    total += windows + static_cast<double>(scaled.area());
  }
  return total;
}

void FaceSearch::setOptions(const SearchOptions& options) {
  if (options == options_) return;
  options_ = options;
  upright_.clear();
  others_.clear();
  plannedFor_ = cv::Size();
  frame_ = 0;
  reacquireLeft_ = 0;
}

void FaceSearch::lost(const cv::Rect& faceBox) {
  if (!options_.extended() || faceBox.empty()) return;
  lostBox_ = faceBox;
  reacquireLeft_ = kReacquireFrames;
}

// The cycle for a frame size: the looks the options ask for, each cut into
// bands of scales (or strips of one scale) that fit the per-frame share.
void FaceSearch::plan(const cv::Size& frame, const FaceDetector& frontal, const FaceDetector& profile) {
  plannedFor_ = frame;
  plannedProfile_ = !profile.empty();
  upright_.clear();
  others_.clear();
  for (auto& c : carried_) c.clear();
  frame_ = 0;
  const int smallest = options_.minFaceSide;
  const double budget = kExtraShare * searchCost(frame, frontal.window(), kDefaultPass.scaleStep,
                                                    std::max(kDefaultPass.minSide, smallest), 0);
  // weight: the look's cost per unit of searchCost against the upright look,
  // measured (the warp of a rolled look, the profile cascade's longer stages).
  // Consecutive scales share a job while they fit the budget; a single scale
  // that does not is cut into horizontal strips that overlap by its window.
  const auto bands = [&](Look look, const cv::Size& window, double step, int neighbours, double weight, int smallest,
                         int largest, std::vector<Job>& out) {
    Job job;
    job.look = look;
    job.scaleStep = step;
    job.neighbours = neighbours;
    job.carry = true;
    double used = 0.0;
    const auto flush = [&] {
      if (job.minSide > 0) out.push_back(job);
      job.minSide = 0;
      used = 0.0;
    };
    for (double f = 1.0;; f *= step) {
      const int side = cvRound(window.width * f);
      const cv::Size scaled(cvRound(frame.width / f), cvRound(frame.height / f));
      if (scaled.width < window.width || scaled.height < window.height) break;
      if (side < smallest) continue;
      if (side > largest) break;
      const double cost = weight * searchCost(frame, window, step, side, side);
      if (cost > budget) {
        flush();
        const int strips = std::min(kMaxStrips, static_cast<int>(std::ceil(cost / budget)));
        const int height = (frame.height + strips - 1) / strips;
        Job strip = job;
        strip.minSide = strip.maxSide = side;
        strip.carry = false;
        for (int k = 0; k < strips; ++k) {
          strip.region = cv::Rect(0, k * height - side, frame.width, height + 2 * side) &
                         cv::Rect(0, 0, frame.width, frame.height);
          out.push_back(strip);
        }
        continue;
      }
      if (used + cost > budget) flush();
      if (job.minSide == 0) job.minSide = side;
      job.maxSide = side;
      used += cost;
    }
    flush();
  };
  // Small upright faces, the ones the default pass cannot see, get the most
  // frames; upright faces of the default pass's sizes at the finer scales, and
  // the rolled and turned looks (from kSideSmallest up), share the rest.
  const int unbounded = std::max(frame.width, frame.height);
  const int sideSmallest = std::max(smallest, kSideSmallest);
  bands(Look::Upright, frontal.window(), kFineStep, kFineNeighbours, 1.0, smallest, kDefaultPass.minSide - 1,
        upright_);
  bands(Look::Upright, frontal.window(), kFinestStep, kFinestNeighbours, 1.0, std::max(smallest, kDefaultPass.minSide),
        unbounded, others_);
  if (rolled(options_.options)) {
    bands(Look::RolledLeft, frontal.window(), kSideStep, kFineNeighbours, kRolledWeight, sideSmallest, unbounded,
          others_);
    bands(Look::RolledRight, frontal.window(), kSideStep, kFineNeighbours, kRolledWeight, sideSmallest, unbounded,
          others_);
  }
  if (turned(options_.options) && !profile.empty()) {
    bands(Look::Profile, profile.window(), kSideStep, kFineNeighbours, kProfileWeight, sideSmallest, unbounded,
          others_);
    bands(Look::ProfileMirrored, profile.window(), kSideStep, kFineNeighbours, kProfileWeight, sideSmallest, unbounded,
          others_);
  }
}

// Two frames of three go to the small upright faces, the third to the rest
// (every frame to whichever queue is alone).
const FaceSearch::Job& FaceSearch::nextJob() {
  const long n = frame_++;
  if (upright_.empty() || others_.empty()) {
    const std::vector<Job>& jobs = upright_.empty() ? others_ : upright_;
    return jobs[static_cast<std::size_t>(n % static_cast<long>(jobs.size()))];
  }
  const long round = n / 3;
  if (n % 3 == 2) return others_[static_cast<std::size_t>(round % static_cast<long>(others_.size()))];
  return upright_[static_cast<std::size_t>((2 * round + n % 3) % static_cast<long>(upright_.size()))];
}

int FaceSearch::cycleLength(const cv::Size& frame, const FaceDetector& frontal, const FaceDetector& profile) {
  if (!options_.extended() || frontal.empty()) return 0;
  if (plannedFor_ != frame || plannedProfile_ != !profile.empty()) plan(frame, frontal, profile);
  const int upright = static_cast<int>(upright_.size()), others = static_cast<int>(others_.size());
  return upright == 0 || others == 0 ? upright + others : std::max((3 * upright + 1) / 2, 3 * others);
}

void FaceSearch::runJob(const Job& job, FaceDetector& frontal, FaceDetector& profile, const cv::Mat& image,
                        const cv::Point& offset, std::vector<FoundFace>& found) {
  const cv::Size minSize(job.minSide, job.minSide), maxSize(job.maxSide, job.maxSide);
  const cv::Rect whole(0, 0, image.cols, image.rows);
  const cv::Rect region = job.region.empty() ? whole : job.region & whole;
  if (region.empty()) return;
  const cv::Point2f centre(0.5f * (image.cols - 1), 0.5f * (image.rows - 1));
  float angle = 0.f;
  int view = 0;
  // The part of the looked-at frame (turned or mirrored) the job searches.
  cv::Mat looked = image(region);
  switch (job.look) {
    case Look::Upright:
      break;
    case Look::RolledLeft:
    case Look::RolledRight: {
      angle = job.look == Look::RolledLeft ? kRollAngle : -kRollAngle;
      cv::Matx23d turn = cv::getRotationMatrix2D(centre, angle, 1.0);
      turn(0, 2) -= region.x;
      turn(1, 2) -= region.y;
      cv::warpAffine(image, turned_, turn, region.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      looked = turned_;
      break;
    }
    case Look::Profile:
      view = kProfileYawSign;
      break;
    case Look::ProfileMirrored:
      view = -kProfileYawSign;
      cv::flip(image(cv::Rect(image.cols - region.x - region.width, region.y, region.width, region.height)), turned_,
               1);
      looked = turned_;
      break;
  }
  FaceDetector& cascade = view == 0 ? frontal : profile;
  cascade.candidates(looked, boxes_, job.scaleStep, minSize, maxSize);
  for (cv::Rect& b : boxes_) b += region.tl();
  if (job.carry) {
    // The windows of this look's previous band (the neighbouring scales, a
    // frame or two ago) count as neighbours, as they would in one whole pass.
    std::vector<cv::Rect>& previous = carried_[static_cast<std::size_t>(job.look)];
    const std::size_t own = boxes_.size();
    boxes_.insert(boxes_.end(), previous.begin(), previous.end());
    previous.assign(boxes_.begin(), boxes_.begin() + static_cast<std::ptrdiff_t>(own));
  }
  cv::groupRectangles(boxes_, job.neighbours, 0.2);
  for (const cv::Rect& b : boxes_) {
    cv::Rect box = b & whole;
    if (box.empty()) continue;
    if (job.look == Look::ProfileMirrored) box.x = image.cols - box.x - box.width;
    FoundFace f;
    f.box = box + offset;
    f.angle = angle;
    f.centre = centre + cv::Point2f(offset);
    f.view = view;
    found.push_back(f);
  }
}

// Every look there is a cascade for around the lost face (upright, both
// turns, both profiles), with fewer neighbours; one look per frame, so a frame
// costs about one job of the cycle.
void FaceSearch::reacquire(FaceDetector& frontal, FaceDetector& profile, std::vector<FoundFace>& found) {
  const int step = kReacquireFrames - reacquireLeft_;
  --reacquireLeft_;
  const int side = std::max(lostBox_.width, lostBox_.height);
  const int margin = cvRound(kReacquireMargin * side);
  const cv::Rect window = cv::Rect(lostBox_.x - margin, lostBox_.y - margin, lostBox_.width + 2 * margin,
                                   lostBox_.height + 2 * margin) &
                          cv::Rect(0, 0, equalised_.cols, equalised_.rows);
  if (window.width < 24 || window.height < 24) return;
  // The looks in the order Look lists them; the two profile looks last.
  const int looks = profile.empty() ? static_cast<int>(Look::Profile) : kLooks;
  Job job;
  job.look = static_cast<Look>(step % looks);
  job.scaleStep = kSideStep;
  job.neighbours = kReacquireNeighbours;
  job.minSide = std::max(SearchOptions::kSmallestFace, cvRound(kReacquireSmallest * side));
  job.maxSide = cvRound(kReacquireLargest * side);
  runJob(job, frontal, profile, equalised_(window), window.tl(), found);
}

void FaceSearch::run(FaceDetector& frontal, FaceDetector& profile, const cv::Mat& grey,
                     std::vector<FoundFace>& found, bool wantMore) {
  found.clear();
  if (!options_.extended()) {
    SearchSettings settings;
    settings.minSide = options_.minFaceSide;
    frontal.search(grey, boxes_, settings);
    appendUpright(boxes_, found);
    biggestFirst(found);
    return;
  }
  if (frontal.empty() || grey.empty() || grey.type() != CV_8UC1) return;
  cv::equalizeHist(grey, equalised_);
  if (reacquireLeft_ > 0) {
    reacquire(frontal, profile, found);
    if (!found.empty()) {
      biggestFirst(found);
      return;
    }
  }
  const int minSide = std::max(kDefaultPass.minSide, options_.minFaceSide);
  frontal.detect(equalised_, boxes_, kDefaultPass.scaleStep, kDefaultPass.neighbours, cv::Size(minSide, minSide));
  appendUpright(boxes_, found);
  if (found.empty() || wantMore) {
    if (cycleLength(grey.size(), frontal, profile) > 0) {
      const Job& job = nextJob();
      runJob(job, frontal, profile, equalised_, cv::Point(0, 0), found);
    }
  }
  biggestFirst(found);
}

}  // namespace zeq

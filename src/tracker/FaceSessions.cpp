/*
 * Runs several face trackers side by side around a primary Tracker that the caller owns. Each
 * frame, track() advances the primary, updates every tracking slot in others_, and starts free
 * slots on detections that overlap no tracked face, while fewer than maxFaces_ faces are tracked.
 * Ids come from lastId_, which only grows. promoteOldest moves the oldest slot's face and id into
 * the primary when the primary loses its face. A freed slot keeps its tracker, so reusing it needs
 * no new load; loader_ fills only slots that have none.
 */
#include "tracker/FaceSessions.h"

#include <algorithm>

namespace zeq {

bool FaceSessions::setMaxFaces(int n) {
  if (n < 1 || n > kMaxFaces) return false;
  maxFaces_ = n;
  // The youngest faces go first.
  std::vector<Slot*> tracked;
  for (Slot& s : others_)
    if (s.tracking) tracked.push_back(&s);
  std::sort(tracked.begin(), tracked.end(), [](const Slot* a, const Slot* b) { return a->id < b->id; });
  // Index 0 is the oldest. With n = 3 the primary, tracked[0] and tracked[1] stay, and tracked[2]
  // onward stop.
  for (std::size_t k = static_cast<std::size_t>(n - 1); k < tracked.size(); ++k) {
    tracked[k]->tracking = false;
    tracked[k]->tracker->searchAgain();
  }
  // Tracking slots move to the front in their order, so the resize below discards only freed slots
  // and their loaded trackers.
  std::stable_partition(others_.begin(), others_.end(), [](const Slot& s) { return s.tracking; });
  if (others_.size() > static_cast<std::size_t>(n - 1)) others_.resize(static_cast<std::size_t>(n - 1));
  return true;
}

void FaceSessions::reset() {
  // Ids go on counting, so a host that follows ids never sees one twice.
  others_.clear();
  primaryId_ = 0;
  primaryTracking_ = false;
  frame_ = 0;
}

void FaceSessions::dropOthers() {
  for (Slot& s : others_) {
    s.tracking = false;
    if (s.tracker) s.tracker->searchAgain();
  }
}

void FaceSessions::promoteOldest(Tracker& primary) {
  Slot* oldest = nullptr;
  for (Slot& s : others_)
    if (s.tracking && (!oldest || s.id < oldest->id)) oldest = &s;
  if (!oldest) return;
  // The full swap also exchanges the detector, profile and search state; the next call swaps just
  // that part back.
  primary.swap(*oldest->tracker);
  // The face moves to the primary; the search stays the session's.
  primary.swapSearch(*oldest->tracker);
  primaryId_ = oldest->id;
  primaryTracking_ = true;
  oldest->id = 0;
  oldest->tracking = false;
  oldest->tracker->searchAgain();
}

void FaceSessions::setSmoothing(bool smoothing) {
  for (Slot& s : others_)
    if (s.tracker) s.tracker->setSmoothing(smoothing);
}

bool FaceSessions::prepare() {
  while (others_.size() < static_cast<std::size_t>(maxFaces_ - 1)) others_.emplace_back();
  for (Slot& s : others_) {
    if (s.tracker) continue;
    auto fresh = std::make_unique<Tracker>();
    if (!loader_ || !loader_(*fresh)) return false;
    s.tracker = std::move(fresh);
  }
  return true;
}

int FaceSessions::track(Tracker& primary, const cv::Mat& grey) {
  ++frame_;
  // Promoting before the primary's own track() spares a whole-frame search while another face is
  // still tracked.
  if (maxFaces_ > 1 && primary.searching()) promoteOldest(primary);
  const bool searched = primary.searching();
  const int status = primary.track(grey);
  const bool tracking = !primary.searching();
  // A new id is handed out when the primary started on a face this frame, or when it was not
  // tracking in the frame before.
  if (tracking && (searched || !primaryTracking_)) primaryId_ = ++lastId_;
  primaryTracking_ = tracking;
  if (maxFaces_ == 1) return status;

  for (Slot& s : others_) {
    if (!s.tracking) continue;
    if (s.tracker->update(grey.data, grey.cols, grey.rows) <= 0) s.tracking = false;
  }
  if (count(primary) < maxFaces_) {
    if (searched) {
      // The primary's search already looked at the whole frame.
      searchMore(primary, grey, &primary.lastDetections());
    } else if (frame_ % searchPeriod_ == 0) {
      // With searchPeriod_ at 4 this runs on frames 4, 8, 12 and so on.
      searchMore(primary, grey, nullptr);
    }
  }
  if (primary.searching()) {
    promoteOldest(primary);
    // A face the primary lost this frame is replaced by the oldest other face, so the call still
    // reports a tracked face.
    if (!primary.searching()) return status::kTracked;
  }
  return status;
}

bool FaceSessions::overlapsTracked(const Tracker& primary, const FoundFace& detection) const {
  const cv::Rect box = FaceDetector::trackerBox(detection.frameBox());
  const auto overlaps = [&box](const Tracker& t) {
    const cv::Rect face = t.faceBox();
    if (face.empty()) return false;
    const double shared = (box & face).area();
    // The boxes overlap when they share more than a quarter of the smaller one: a 100x100 box and
    // an 80x80 face must share over 1600 pixels.
    return shared > 0.25 * std::min(box.area(), face.area());
  };
  if (!primary.searching() && overlaps(primary)) return true;
  for (const Slot& s : others_)
    if (s.tracking && overlaps(*s.tracker)) return true;
  return false;
}

FaceSessions::Slot* FaceSessions::freeSlot() {
  for (Slot& s : others_)
    if (!s.tracking) return &s;
  // Slots are capped at maxFaces_ - 1, because the primary takes the remaining place.
  if (others_.size() >= static_cast<std::size_t>(maxFaces_ - 1)) return nullptr;
  others_.emplace_back();
  return &others_.back();
}

void FaceSessions::searchMore(Tracker& primary, const cv::Mat& grey, const std::vector<FoundFace>* detections) {
  if (!detections) {
    primary.find(grey, detections_, true);
    detections = &detections_;
  }
  for (const FoundFace& d : *detections) {
    if (count(primary) >= maxFaces_) return;
    if (overlapsTracked(primary, d)) continue;
    Slot* slot = freeSlot();
    if (!slot) return;
    if (!slot->tracker) {
      auto fresh = std::make_unique<Tracker>();
      if (!loader_ || !loader_(*fresh)) return;
      slot->tracker = std::move(fresh);
    }
    // A failed start or first update leaves the slot free, so freeSlot hands the same slot to the
    // next detection.
    if (slot->tracker->startOn(d) && slot->tracker->update(grey.data, grey.cols, grey.rows) > 0) {
      slot->tracking = true;
      slot->id = ++lastId_;
    }
  }
}

int FaceSessions::count(const Tracker& primary) const {
  int n = primary.searching() ? 0 : 1;
  for (const Slot& s : others_) n += s.tracking ? 1 : 0;
  return n;
}

const Tracker* FaceSessions::face(const Tracker& primary, int i, int* id) const {
  if (i < 0) return nullptr;
  if (!primary.searching()) {
    if (i == 0) {
      if (id) *id = primaryId_;
      return &primary;
    }
    --i;
  }
  // The i-th oldest tracked slot: the one with exactly i older ones. At most
  // seven slots, so counting beats sorting a list made on every call.
  for (const Slot& s : others_) {
    if (!s.tracking) continue;
    int older = 0;
    for (const Slot& o : others_) older += o.tracking && o.id < s.id ? 1 : 0;
    if (older != i) continue;
    if (id) *id = s.id;
    return s.tracker.get();
  }
  return nullptr;
}

Tracker* FaceSessions::face(Tracker& primary, int i, int* id) {
  // Reuses the const lookup; the result points at primary or at a slot's tracker, and neither is
  // const here.
  return const_cast<Tracker*>(static_cast<const FaceSessions*>(this)->face(primary, i, id));
}

}  // namespace zeq

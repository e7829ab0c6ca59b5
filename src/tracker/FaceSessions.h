#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/Tracker.h"

namespace zeq {

// Several faces at once: the primary session (face 0, the face tracked
// longest) and up to seven more, each a Tracker of its own. With one face this
// is exactly the primary's own track(). With more, tracked faces are updated
// every frame, and while fewer than the maximum are tracked the detector looks
// for new ones every searchPeriod-th frame; a detection that overlaps a tracked
// face never restarts it. Every face gets an id that this object never hands
// out again. A lost face frees its slot; when face 0 is lost the oldest other
// face takes its place, so the single-face results follow the face tracked
// longest.
class FaceSessions {
 public:
  static constexpr int kMaxFaces = 8;
  // Makes a fresh tracker track with the primary's model and detector; false when it cannot.
  using Loader = std::function<bool(Tracker&)>;

  // False (nothing changes) for n outside 1..kMaxFaces. Fewer faces drop the
  // youngest ones.
  bool setMaxFaces(int n);
  int maxFaces() const { return maxFaces_; }
  void setLoader(Loader loader) { loader_ = std::move(loader); }
  // Frames between two searches for more faces while some are tracked.
  void setSearchPeriod(int frames) { searchPeriod_ = frames < 1 ? 1 : frames; }

  // Loads the trackers of the other faces up front, so that a new face costs
  // no loading in the frame it appears; false when one cannot be loaded.
  bool prepare();
  // One frame for every face; returns the primary's status (track()'s codes),
  // kTracked whenever any face is tracked.
  int track(Tracker& primary, const cv::Mat& grey);
  // Forgets every face (a new initialisation or a release); ids go on counting.
  void reset();
  // Ends tracking of every face but the primary (after a contained failure).
  void dropOthers();
  // The primary's smoothing for every other face too: faces change places
  // with the primary, and a setting must not change with them.
  void setSmoothing(bool smoothing);

  // Tracked faces, the primary first when tracked, then by age.
  int count(const Tracker& primary) const;
  // The tracker and id of tracked face i (0 = the primary); null past count().
  const Tracker* face(const Tracker& primary, int i, int* id) const;
  Tracker* face(Tracker& primary, int i, int* id);
  // Ids handed out so far; the next face gets this plus one.
  int lastId() const { return lastId_; }

 private:
  struct Slot {
    std::unique_ptr<Tracker> tracker;
    int id = 0;
    bool tracking = false;
  };

  void searchMore(Tracker& primary, const cv::Mat& grey, const std::vector<FoundFace>* detections);
  bool overlapsTracked(const Tracker& primary, const FoundFace& detection) const;
  Slot* freeSlot();
  void promoteOldest(Tracker& primary);

  int maxFaces_ = 1;
  int searchPeriod_ = 4;
  long frame_ = 0;
  int lastId_ = 0;
  int primaryId_ = 0;
  bool primaryTracking_ = false;
  std::vector<Slot> others_;
  Loader loader_;
  std::vector<FoundFace> detections_;
};

}  // namespace zeq

// The plug-in's status codes as names, and the face events they imply. Plain
// C#, so the same rules run in the editor, in players and in the Mono tests.

using System;

namespace Zeq
{
    /// <summary>What the tracker is doing, or why it cannot.</summary>
    public enum TrackingState
    {
        /// <summary>No frame has been tracked since the tracker started.</summary>
        NotStarted,
        /// <summary>Looking for a face; none found in the last frame.</summary>
        Searching,
        /// <summary>A face is tracked; results are valid.</summary>
        Tracking,
        /// <summary>The face was lost in the last frame; the next one searches.</summary>
        Lost,
        /// <summary>Tracking is switched off (ZeqTracker.Enable(false)).</summary>
        Disabled,
        // Errors.
        NotInitialised,
        ModelOrPlacementFailed,
        EngineError,
        BadFrameSize,
        NoFaceDetector,
        InternalFailure,
        BadImageLayout,
        InitFailed,
        NoCamera,
        UnknownStatus,
    }

    /// <summary>Which face events a frame raises.</summary>
    [Flags]
    public enum FaceChange
    {
        None = 0,
        Found = 1,
        Updated = 2,
        Lost = 4,
    }

    public static class ZeqTrackingStates
    {
        /// <summary>The state of a status returned by ZeqTracker.Update.</summary>
        public static TrackingState FromStatus(int status)
        {
            switch (status)
            {
                case ZeqTracker.Disabled: return TrackingState.Disabled;
                case ZeqTracker.Tracked: return TrackingState.Tracking;
                case ZeqTracker.Lost: return TrackingState.Lost;
                case ZeqTracker.NotUpdated: return TrackingState.NotStarted;
                case ZeqTracker.NotInitialised: return TrackingState.NotInitialised;
                case ZeqTracker.NoFace: return TrackingState.Searching;
                case ZeqTracker.PlacementRefused: return TrackingState.ModelOrPlacementFailed;
                case ZeqTracker.EngineError: return TrackingState.EngineError;
                case ZeqTracker.BadFrameSize: return TrackingState.BadFrameSize;
                case ZeqTracker.NoDetector: return TrackingState.NoFaceDetector;
                case ZeqTracker.InternalFailure: return TrackingState.InternalFailure;
                case ZeqTracker.BadImageLayout: return TrackingState.BadImageLayout;
                default: return TrackingState.UnknownStatus;
            }
        }

        /// <summary>True for the states that need the developer's attention rather
        /// than a face in front of the camera.</summary>
        public static bool IsError(TrackingState state)
        {
            return state >= TrackingState.NotInitialised;
        }
    }

    /// <summary>Follows the states frame by frame and says which events each one raises:
    /// Found on the first tracked frame, Updated on every tracked frame, Lost on
    /// the first frame without the face after tracked ones. A disabled tracker
    /// ignores its frames, so it raises nothing and keeps the face.</summary>
    public sealed class ZeqFaceStateMachine
    {
        public TrackingState State { get; private set; }
        public bool HasFace { get; private set; }

        public FaceChange Apply(TrackingState next)
        {
            if (next == TrackingState.Disabled)
            {
                State = next;
                return FaceChange.None;
            }
            State = next;
            bool had = HasFace;
            HasFace = next == TrackingState.Tracking;
            if (HasFace) return had ? FaceChange.Updated : FaceChange.Found | FaceChange.Updated;
            return had ? FaceChange.Lost : FaceChange.None;
        }

        /// <summary>Forgets the face without raising an event (a new session).</summary>
        public void Reset()
        {
            State = TrackingState.NotStarted;
            HasFace = false;
        }
    }
}

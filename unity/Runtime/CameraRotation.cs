// How a picture is turned upright, for the plug-in's camera and for frames
// pushed to ZeqTracker.Update. The turn happens in native code on the grey
// image the tracker reads, so no pixel is touched in C#.

using System;

namespace Zeq
{
    /// <summary>The clockwise turn that makes a camera's picture upright, as
    /// WebCamTexture.videoRotationAngle reports it.</summary>
    public enum CameraRotation
    {
        None = 0,
        Clockwise90 = 90,
        Clockwise180 = 180,
        Clockwise270 = 270,
    }

    /// <summary>What a poll of the plug-in's camera found.</summary>
    public enum CameraPoll
    {
        /// <summary>No capture is open, or it delivers no more (end of a file, camera gone).</summary>
        NotDelivering = -1,
        /// <summary>No frame arrived since the last poll; nothing was tracked.</summary>
        NoNewFrame = 0,
        /// <summary>A new frame was tracked and handed to FrameReceived.</summary>
        NewFrame = 1,
    }

    /// <summary>The mapping of rotations and mirroring onto the plug-in's codes.</summary>
    public static class ZeqOrientation
    {
        // Flags of ZEQ_UnityTrackerUpdateImage.
        public const int FlagBottomUp = 1;
        public const int FlagRotate90 = 2;
        public const int FlagMirror = 8;

        /// <summary>The nearest quarter turn to an angle in degrees, any sign or size
        /// (videoRotationAngle is 0, 90, 180 or 270 on devices that report one).</summary>
        public static CameraRotation FromDegrees(float degrees)
        {
            if (float.IsNaN(degrees) || float.IsInfinity(degrees)) return CameraRotation.None;
            double turns = Math.Round(degrees / 90.0, MidpointRounding.AwayFromZero) % 4.0;
            if (turns < 0) turns += 4.0;
            return (CameraRotation)(90 * (int)turns);
        }

        /// <summary>Quarter turns clockwise, 0 to 3; an undefined value counts as none.</summary>
        public static int QuarterTurns(CameraRotation rotation)
        {
            switch (rotation)
            {
                case CameraRotation.Clockwise90: return 1;
                case CameraRotation.Clockwise180: return 2;
                case CameraRotation.Clockwise270: return 3;
                default: return 0;
            }
        }

        /// <summary>The rotation argument of the camera exports, whose codes are
        /// OpenCV's: 0 = 90 clockwise, 1 = 180, 2 = 90 counter-clockwise, any other = none.</summary>
        public static int NativeCameraCode(CameraRotation rotation)
        {
            switch (rotation)
            {
                case CameraRotation.Clockwise90: return 0;
                case CameraRotation.Clockwise180: return 1;
                case CameraRotation.Clockwise270: return 2;
                default: return -1;
            }
        }

        /// <summary>The flags of an update: row order first, then the turn, then a
        /// left-right mirror of the upright picture.</summary>
        public static int FrameFlags(bool bottomUp, CameraRotation rotation, bool mirror)
        {
            return (bottomUp ? FlagBottomUp : 0) | QuarterTurns(rotation) * FlagRotate90 | (mirror ? FlagMirror : 0);
        }

        /// <summary>Width and height of the upright picture of a stored frame.</summary>
        public static void UprightSize(int width, int height, CameraRotation rotation, out int uprightWidth,
                                       out int uprightHeight)
        {
            bool swap = QuarterTurns(rotation) % 2 == 1;
            uprightWidth = swap ? height : width;
            uprightHeight = swap ? width : height;
        }

        /// <summary>The update settings for a WebCamTexture's pixels: GetPixels32 is
        /// bottom row first unless the camera reports its picture vertically
        /// mirrored; the reported angle turns it upright; `mirror` mirrors the
        /// upright picture (a front camera shown as a mirror).</summary>
        public static int WebCamFlags(int videoRotationAngle, bool videoVerticallyMirrored, bool mirror)
        {
            return FrameFlags(!videoVerticallyMirrored, FromDegrees(videoRotationAngle), mirror);
        }
    }
}

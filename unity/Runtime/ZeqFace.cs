// One tracked face, as the plug-in's ZeqFace struct lays it out: blittable, so
// ZeqTracker.GetFaces fills an array of them without garbage.

using System.Runtime.InteropServices;

namespace Zeq
{
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct ZeqFace
    {
        /// <summary>Bytes of the struct the plug-in fills.</summary>
        public const int Size = 656;

        /// <summary>Stable while the face is tracked; never reused while the library is loaded.</summary>
        public int id;
        /// <summary>1: tracked in the last frame.</summary>
        public int status;
        /// <summary>The 30 points, x, y pairs in pixels with y down (as GetPoints).</summary>
        public fixed float points[60];
        public fixed float confidence[30];
        /// <summary>Head angles, radians.</summary>
        public float pitch, yaw, roll;
        /// <summary>Head translation for the face camera (ZeqTracker.SetFaceCamera), model units.</summary>
        public fixed float translation[3];
        /// <summary>Head position in the image, pixels.</summary>
        public fixed float position[2];
        public float scale;
        /// <summary>4 x 4 head transform, column by column (as TryGetTransform).</summary>
        public fixed float transform[16];
        /// <summary>The first 29 expression coefficients in ZeqTracker.ExpressionNames
        /// order (Expression(i) reads all of them); NaN before the first measured frame.</summary>
        public fixed float expressions[29];
        /// <summary>As ZeqTracker.GetEyes; NaN when not available.</summary>
        public fixed float eyes[10];
        /// <summary>Expression coefficients 29 to 36, the eye-look ones (eyeLookInLeft ...).</summary>
        public fixed float eyeLook[8];

        public float PointX(int i) { fixed (float* p = points) return p[2 * i]; }
        public float PointY(int i) { fixed (float* p = points) return p[2 * i + 1]; }
        /// <summary>Coefficient i in ZeqTracker.ExpressionNames order (0 to 36).</summary>
        public float Expression(int i)
        {
            if (i < 29) { fixed (float* e = expressions) return e[i]; }
            fixed (float* l = eyeLook) return l[i - 29];
        }
    }
}

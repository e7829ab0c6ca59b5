// The tracker's results in Unity's terms. The tracker works in OpenCV's pinhole
// camera frame (x right, y down, z forward, right-handed) and in image pixels
// with y down; Unity's camera looks along +z with y up (left-handed), and its
// textures and viewports have y up. Kept apart from the MonoBehaviours so the
// conversions can be checked without an engine.

#if UNITY_5_3_OR_NEWER
using System;
using UnityEngine;

namespace Zeq
{
    public static class ZeqUnitySpace
    {
        /// <summary>Unity units per model unit for a real head: the reference
        /// face's eye centres are 17.4 units apart, about 63 mm on an adult.</summary>
        public const float MetresPerModelUnit = 0.0036f;

        static Matrix4x4 FlipY()
        {
            return Matrix4x4.Scale(new Vector3(1f, -1f, 1f));
        }

        /// <summary>The plug-in's 16 column-major floats as a Unity matrix in
        /// Unity's camera space: F * M * F with F = diag(1, -1, 1, 1), which turns
        /// both the camera's y and the face model's y up. The result maps model
        /// coordinates (x to the image's right, y up, z into the head) into the
        /// camera's local space, in model units.</summary>
        public static Matrix4x4 ToUnityMatrix(float[] columnMajor)
        {
            if (columnMajor == null || columnMajor.Length < 16) throw new ArgumentException("16 floats expected");
            var m = new Matrix4x4();
            for (int i = 0; i < 16; ++i) m[i] = columnMajor[i];  // Unity's indexer is column-major too
            Matrix4x4 f = FlipY();
            return f * m * f;
        }

        /// <summary>A camera-space pose from a converted matrix, its translation
        /// scaled from model units into Unity units.</summary>
        public static Pose ToPose(Matrix4x4 unityMatrix, float unitsPerModelUnit)
        {
            Vector4 t = unityMatrix.GetColumn(3);
            return new Pose(new Vector3(t.x, t.y, t.z) * unitsPerModelUnit, RotationOf(unityMatrix));
        }

        /// <summary>The rotation of a matrix whose upper 3 x 3 block is a proper rotation.</summary>
        public static Quaternion RotationOf(Matrix4x4 m)
        {
            float m00 = m[0, 0], m11 = m[1, 1], m22 = m[2, 2];
            float trace = m00 + m11 + m22;
            float x, y, z, w;
            // The largest of the four candidates keeps the division well away from zero.
            if (trace > 0f)
            {
                float s = (float)Math.Sqrt(trace + 1f) * 2f;
                w = 0.25f * s;
                x = (m[2, 1] - m[1, 2]) / s;
                y = (m[0, 2] - m[2, 0]) / s;
                z = (m[1, 0] - m[0, 1]) / s;
            }
            else if (m00 > m11 && m00 > m22)
            {
                float s = (float)Math.Sqrt(1f + m00 - m11 - m22) * 2f;
                w = (m[2, 1] - m[1, 2]) / s;
                x = 0.25f * s;
                y = (m[0, 1] + m[1, 0]) / s;
                z = (m[0, 2] + m[2, 0]) / s;
            }
            else if (m11 > m22)
            {
                float s = (float)Math.Sqrt(1f + m11 - m00 - m22) * 2f;
                w = (m[0, 2] - m[2, 0]) / s;
                x = (m[0, 1] + m[1, 0]) / s;
                y = 0.25f * s;
                z = (m[1, 2] + m[2, 1]) / s;
            }
            else
            {
                float s = (float)Math.Sqrt(1f + m22 - m00 - m11) * 2f;
                w = (m[1, 0] - m[0, 1]) / s;
                x = (m[0, 2] + m[2, 0]) / s;
                y = (m[1, 2] + m[2, 1]) / s;
                z = 0.25f * s;
            }
            return new Quaternion(x, y, z, w);
        }

        /// <summary>A translation of the plug-in's camera frame in Unity's.</summary>
        public static Vector3 ToUnityTranslation(float x, float y, float z)
        {
            return new Vector3(x, -y, z);
        }

        /// <summary>Writes the row-major pinhole camera matrix the plug-in takes: the
        /// focal length in pixels, the principal point at the picture's centre.</summary>
        public static void CameraMatrix(int width, int height, float focalPixels, float[] into)
        {
            Array.Clear(into, 0, 9);
            into[0] = focalPixels;
            into[2] = width / 2f;
            into[4] = focalPixels;
            into[5] = height / 2f;
            into[8] = 1f;
        }

        /// <summary>Camera.fieldOfView (vertical, degrees) for the same camera matrix.</summary>
        public static float VerticalFieldOfView(float focalPixels, int height)
        {
            return (float)(2.0 * Math.Atan(height / (2.0 * focalPixels)) * 180.0 / Math.PI);
        }

        /// <summary>The texture pixel (x right, y up from the bottom row) of an image point.</summary>
        public static Vector2 TexturePixel(float x, float y, int height)
        {
            return new Vector2(x, height - 1 - y);
        }

        /// <summary>Viewport coordinates (0..1, y up) of an image point, taking
        /// pixel (x, y) as the square from x to x + 1.</summary>
        public static Vector2 Viewport(float x, float y, int width, int height)
        {
            return new Vector2((x + 0.5f) / width, 1f - (y + 0.5f) / height);
        }

        /// <summary>A pose in a camera's local space placed in the world.</summary>
        public static Pose CameraToWorld(Vector3 cameraPosition, Quaternion cameraRotation, Pose local)
        {
            return new Pose(cameraPosition + cameraRotation * local.position, cameraRotation * local.rotation);
        }

        /// <summary>The share of the way to the target to move this frame so that
        /// the distance halves every `halfLife` seconds, whatever the frame rate;
        /// 1 (no smoothing) for a half-life of 0 or less.</summary>
        public static float SmoothingStep(float halfLife, float deltaTime)
        {
            if (!(halfLife > 0f)) return 1f;
            if (!(deltaTime > 0f)) return 0f;
            return 1f - (float)Math.Pow(0.5, deltaTime / halfLife);
        }
    }
}
#endif

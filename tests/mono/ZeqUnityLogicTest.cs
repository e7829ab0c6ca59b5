// The component logic that needs no engine: Unity-space conversion, image
// coordinates, smoothing, orientation codes, status names and face events.
// Runs against the stand-ins, whose matrix and quaternion arithmetic is Unity's.

using System;
using System.Collections.Generic;
using System.IO;
using UnityEngine;
using Zeq;

static partial class ZeqTrackerTest
{
    static bool Near(Vector3 a, Vector3 b, float tolerance)
    {
        return Math.Abs(a.x - b.x) <= tolerance && Math.Abs(a.y - b.y) <= tolerance && Math.Abs(a.z - b.z) <= tolerance;
    }

    static Vector3 FlipY(Vector3 v) { return new Vector3(v.x, -v.y, v.z); }

    // An OpenCV head transform, column-major: rotation R = Rx(a) Ry(b) Rz(c), translation t.
    static float[] OpenCvTransform(double a, double b, double c, Vector3 t)
    {
        double[,] rx = { { 1, 0, 0 }, { 0, Math.Cos(a), -Math.Sin(a) }, { 0, Math.Sin(a), Math.Cos(a) } };
        double[,] ry = { { Math.Cos(b), 0, Math.Sin(b) }, { 0, 1, 0 }, { -Math.Sin(b), 0, Math.Cos(b) } };
        double[,] rz = { { Math.Cos(c), -Math.Sin(c), 0 }, { Math.Sin(c), Math.Cos(c), 0 }, { 0, 0, 1 } };
        double[,] r = Multiply(rx, Multiply(ry, rz));
        var m = new float[16];
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) m[row + 4 * col] = (float)r[row, col];
        m[12] = t.x;
        m[13] = t.y;
        m[14] = t.z;
        m[15] = 1f;
        return m;
    }

    static double[,] Multiply(double[,] a, double[,] b)
    {
        var m = new double[3, 3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) m[i, j] += a[i, k] * b[k, j];
        return m;
    }

    static Vector3 Apply(float[] m, Vector3 p)
    {
        return new Vector3(m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
                           m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]);
    }

    static void UnityLogic()
    {
        // A model point turned up (F p) and carried by the Unity matrix lands where
        // the OpenCV transform carries p, turned up: F M F (F p) = F (M p). The
        // rotations cover each branch of the matrix-to-quaternion conversion.
        var poses = new[] {
            OpenCvTransform(0.3, -0.5, 0.2, new Vector3(10f, -20f, 400f)),
            OpenCvTransform(0, 0, 0, new Vector3(0f, 5f, 300f)),
            OpenCvTransform(Math.PI, 0, 0, new Vector3(1f, 2f, 3f)),
            OpenCvTransform(0, Math.PI, 0, new Vector3(1f, 2f, 3f)),
            OpenCvTransform(0, 0, Math.PI, new Vector3(1f, 2f, 3f)),
            OpenCvTransform(2.5, 0.4, -2.8, new Vector3(-7f, 9f, 250f)),
        };
        var points = new[] { new Vector3(0f, 0f, 0f), new Vector3(8.7f, -3f, 2f), new Vector3(-8.7f, 6f, -10f),
                             new Vector3(0f, 0f, 1f), new Vector3(1f, 0f, 0f), new Vector3(0f, 1f, 0f) };
        for (int i = 0; i < poses.Length; ++i)
        {
            Matrix4x4 unity = ZeqUnitySpace.ToUnityMatrix(poses[i]);
            Pose pose = ZeqUnitySpace.ToPose(unity, 0.5f);
            foreach (Vector3 p in points)
            {
                Vector3 expected = FlipY(Apply(poses[i], p));
                Check(Near(unity.MultiplyPoint3x4(FlipY(p)), expected, 1e-3f), "Unity matrix of pose " + i);
                // The pose's rotation and (scaled) position do the same.
                Check(Near(pose.rotation * FlipY(p) + pose.position * 2f, expected, 1e-3f), "Unity pose of pose " + i);
            }
            Check(Near(ZeqUnitySpace.ToUnityTranslation(poses[i][12], poses[i][13], poses[i][14]),
                       pose.position * 2f, 1e-4f), "translation with y up, pose " + i);
        }

        // Fields of view, and the plug-in's own reading of the same camera matrix.
        var fov = new[] { new float[] { 1000f, 480f, 26.9915f }, new float[] { 240f, 480f, 90f },
                          new float[] { 640f, 640f, 53.1301f } };
        foreach (float[] c in fov)
            Check(Math.Abs(ZeqUnitySpace.VerticalFieldOfView(c[0], (int)c[1]) - c[2]) < 1e-3f,
                  "vertical field of view for f " + c[0] + ", height " + c[1]);
        var camera = new float[9];
        ZeqUnitySpace.CameraMatrix(640, 480, 700f, camera);
        float fovX, fovY;
        Check(ZeqTracker.TryCalibration(camera, 640, 480, out fovX, out fovY) &&
              Math.Abs(fovY - ZeqUnitySpace.VerticalFieldOfView(700f, 480)) < 1e-3f,
              "the plug-in reads the same camera matrix");

        // Image points: pixel (x, y) down from the top, texture rows up from the bottom.
        var image = new[] {
            new float[] { 0f, 0f, 0f, 479f, 0.5f / 640f, 1f - 0.5f / 480f },
            new float[] { 639f, 479f, 639f, 0f, 1f - 0.5f / 640f, 0.5f / 480f },
            new float[] { 319.5f, 239.5f, 319.5f, 239.5f, 0.5f, 0.5f },
        };
        foreach (float[] c in image)
        {
            Vector2 texel = ZeqUnitySpace.TexturePixel(c[0], c[1], 480);
            Vector2 viewport = ZeqUnitySpace.Viewport(c[0], c[1], 640, 480);
            Check(texel.x == c[2] && texel.y == c[3], "texture pixel of " + c[0] + ", " + c[1]);
            Check(Math.Abs(viewport.x - c[4]) < 1e-6f && Math.Abs(viewport.y - c[5]) < 1e-6f,
                  "viewport point of " + c[0] + ", " + c[1]);
        }

        // A pose in a camera's space placed in the world: a camera turned to look
        // along +x sees a point 2 units ahead at 2 units along x from itself.
        Pose world = ZeqUnitySpace.CameraToWorld(new Vector3(1f, 2f, 3f), Quaternion.AngleAxis(90f, new Vector3(0f, 1f, 0f)),
                                                 new Pose(new Vector3(0f, 0f, 2f), Quaternion.identity));
        Check(Near(world.position, new Vector3(3f, 2f, 3f), 1e-5f), "camera-space pose in the world");
        Check(Near(world.rotation * new Vector3(0f, 0f, 1f), new Vector3(1f, 0f, 0f), 1e-5f), "and its rotation");

        // Smoothing: the share of the way per frame halves the gap every half-life.
        var steps = new[] { new float[] { 0f, 0.016f, 1f }, new float[] { -1f, 0.016f, 1f }, new float[] { 0.1f, 0.1f, 0.5f },
                            new float[] { 0.1f, 0.2f, 0.75f }, new float[] { 0.1f, 0f, 0f } };
        foreach (float[] c in steps)
            Check(Math.Abs(ZeqUnitySpace.SmoothingStep(c[0], c[1]) - c[2]) < 1e-6f,
                  "smoothing step for half-life " + c[0] + " and frame " + c[1]);

        // Status codes by name.
        var states = new Dictionary<int, TrackingState> {
            { 2, TrackingState.Disabled }, { 1, TrackingState.Tracking }, { 0, TrackingState.Lost },
            { -1, TrackingState.NotStarted }, { -41, TrackingState.NotInitialised }, { -50, TrackingState.Searching },
            { -51, TrackingState.ModelOrPlacementFailed }, { -52, TrackingState.EngineError },
            { -53, TrackingState.BadFrameSize }, { -54, TrackingState.NoFaceDetector },
            { -55, TrackingState.InternalFailure }, { -56, TrackingState.BadImageLayout }, { 7, TrackingState.UnknownStatus },
        };
        foreach (var s in states) CheckEqual(s.Value, ZeqTrackingStates.FromStatus(s.Key), "state of status " + s.Key);
        foreach (TrackingState s in new[] { TrackingState.Searching, TrackingState.Tracking, TrackingState.Lost,
                                            TrackingState.NotStarted, TrackingState.Disabled })
            Check(!ZeqTrackingStates.IsError(s), s + " is no error");
        foreach (TrackingState s in new[] { TrackingState.NotInitialised, TrackingState.BadFrameSize,
                                            TrackingState.NoFaceDetector, TrackingState.InitFailed, TrackingState.NoCamera })
            Check(ZeqTrackingStates.IsError(s), s + " is an error");

        // Face events over a session.
        var session = new[] {
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Searching, FaceChange.None),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Tracking, FaceChange.Found | FaceChange.Updated),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Tracking, FaceChange.Updated),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Disabled, FaceChange.None),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Tracking, FaceChange.Updated),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Lost, FaceChange.Lost),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Searching, FaceChange.None),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Tracking, FaceChange.Found | FaceChange.Updated),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.InternalFailure, FaceChange.Lost),
            new KeyValuePair<TrackingState, FaceChange>(TrackingState.Tracking, FaceChange.Found | FaceChange.Updated),
        };
        var machine = new ZeqFaceStateMachine();
        for (int i = 0; i < session.Length; ++i)
        {
            CheckEqual(session[i].Value, machine.Apply(session[i].Key), "events of frame " + i + " (" + session[i].Key + ")");
            CheckEqual(session[i].Key, machine.State, "state after frame " + i);
        }
        machine.Reset();
        Check(!machine.HasFace && machine.State == TrackingState.NotStarted, "reset forgets the face");
    }
}

static partial class ZeqTrackerTest
{
    static T CallPrivate<T>(object target, string method)
    {
        var m = target.GetType().GetMethod(method, System.Reflection.BindingFlags.Instance |
                                                   System.Reflection.BindingFlags.NonPublic);
        return (T)m.Invoke(target, null);
    }

    // The component fed a readable texture of the face, as on a platform without
    // GPU readbacks: its state, events, pose and points over a short session.
    static void FaceTrackerComponent(string modelDir, Frames f)
    {
        SystemInfo.SetAsyncGPUReadback(false);
        var texture = new Texture2D(f.Width, f.Height, TextureFormat.RGBA32, false);
        texture.SetPixels32(f.BottomUp);
        var component = new ZeqFaceTracker();
        component.source = FaceSource.Texture;
        component.sourceTexture = texture;
        component.trackerModel = new TextAsset(File.ReadAllBytes(Path.Combine(modelDir, "zeqTracker.model")));
        component.faceCascade = new TextAsset(File.ReadAllBytes(Path.Combine(modelDir, "face.xml")));
        var events = new List<string>();
        component.onFaceFound.AddListener(() => events.Add("found"));
        component.FaceUpdated += c => events.Add("updated");
        component.FaceLost += c => events.Add("lost");

        CallPrivate<object>(component, "OnEnable");
        CheckEqual(TrackingState.NotStarted, component.State, "component state before a frame");
        CallPrivate<object>(component, "Update");
        CallPrivate<object>(component, "Update");
        CheckEqual(TrackingState.Tracking, component.State, "component tracks the texture");
        CheckEqual("found updated updated", string.Join(" ", events.ToArray()), "events of two tracked frames");
        Check(component.HasPose && component.HeadPose.position.z > 0f, "head in front of the Unity camera");
        CheckEqual(f.Width, component.FrameWidth, "frame width");
        for (int i = 0; i < component.PointCount; ++i)
        {
            Vector2 v = component.GetViewportPoint(i);
            Vector2 p = component.GetImagePoint(i);
            Vector2 t = component.GetTexturePoint(i);
            Check(v.x > 0f && v.x < 1f && v.y > 0f && v.y < 1f, "viewport point " + i + " inside the picture");
            Check(t.x == p.x && t.y == f.Height - 1 - p.y, "texture point " + i);
        }
        // The pose's y agrees with the picture: a head above the picture's
        // centre is above the camera's axis in Unity's y-up space.
        float cx, cy;
        Check(ZeqTracker.TryGetTranslationInImage(out cx, out cy), "head position in the image");
        Check((cy < f.Height / 2f) == (component.HeadPose.position.y > 0f), "head height agrees with the picture");
        var camera = new Camera();
        Check(component.ApplyFieldOfView(camera) &&
              Math.Abs(camera.fieldOfView - ZeqUnitySpace.VerticalFieldOfView(f.Width, f.Height)) < 1e-4f,
              "field of view from the same intrinsics");

        CallPrivate<object>(component, "OnDisable");
        CheckEqual("found updated updated lost", string.Join(" ", events.ToArray()), "disabling loses the face");
        CheckEqual(ZeqTracker.Disabled, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "tracker released");

        // Without model files the component says so instead of throwing.
        var empty = new ZeqFaceTracker();
        CallPrivate<object>(empty, "OnEnable");
        CheckEqual(TrackingState.InitFailed, empty.State, "no model, named error");
        Check(ZeqTrackingStates.IsError(empty.State), "an error state");
        CallPrivate<object>(empty, "OnDisable");
        SystemInfo.SetAsyncGPUReadback(true);
    }
}

// Loads the real native library through the C# binding, as a Unity script would,
// and checks a whole session.
//   mono ZeqTrackerTest.exe <fixture directory>
//   mono ZeqTrackerTest.exe --domain-unload <fixture directory>
// The second form runs the editor's script-reload scenario on its own, since a
// stale native callback would take the whole process down.
// The fixture directory holds "model" (a model directory with face.xml),
// "face.rgba" (int32 width, int32 height, then RGBA rows top to bottom) and
// "clip.avi" (a few frames of the same face).

using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using Unity.Collections;
using UnityEngine;
using Zeq;

static partial class ZeqTrackerTest
{
    static int s_failures;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        ++s_failures;
        Console.Error.WriteLine("FAILED: " + what);
    }

    static void CheckEqual<T>(T expected, T actual, string what)
    {
        Check(EqualityComparer<T>.Default.Equals(expected, actual),
              what + ": expected " + expected + ", got " + actual);
    }

    struct FrameCall
    {
        public int Width, Height;
        public bool HasPixels;
        public byte[] FirstPixel;
    }

    static readonly List<FrameCall> s_calls = new List<FrameCall>();

    static void OnFrame(int width, int height, IntPtr rgba)
    {
        var call = new FrameCall { Width = width, Height = height, HasPixels = rgba != IntPtr.Zero };
        if (call.HasPixels)
        {
            call.FirstPixel = new byte[4];
            Marshal.Copy(rgba, call.FirstPixel, 0, 4);
        }
        s_calls.Add(call);
    }

    static void ThrowingHandler(int width, int height, IntPtr rgba)
    {
        throw new InvalidOperationException("handler failure " + width + "x" + height);
    }

    // The face frame in each layout the binding accepts.
    class Frames
    {
        public int Width, Height;
        public byte[] TopDownRgba;
        public Color32[] BottomUp;
        public Color32[] TopDown;
        public byte[] PaddedBgrBottomUp;
        public int PaddedRowBytes;

        public Frames(int width, int height, byte[] rgba)
        {
            Width = width;
            Height = height;
            TopDownRgba = rgba;
            BottomUp = new Color32[width * height];
            TopDown = new Color32[width * height];
            PaddedRowBytes = width * 3 + 5;
            PaddedBgrBottomUp = new byte[PaddedRowBytes * height];
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                {
                    int i = 4 * (y * width + x);
                    var c = new Color32(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]);
                    TopDown[y * width + x] = c;
                    int up = height - 1 - y;
                    BottomUp[up * width + x] = c;
                    int j = up * PaddedRowBytes + 3 * x;
                    PaddedBgrBottomUp[j] = c.b;
                    PaddedBgrBottomUp[j + 1] = c.g;
                    PaddedBgrBottomUp[j + 2] = c.r;
                }
        }
    }

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--domain-unload") return DomainUnloadScenario(args[1]);
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: ZeqTrackerTest.exe [--domain-unload] <fixture directory>");
            return 2;
        }
        string dir = args[0];
        string modelDir = Path.Combine(dir, "model");
        int width, height;
        byte[] face;
        using (var reader = new BinaryReader(File.OpenRead(Path.Combine(dir, "face.rgba"))))
        {
            width = reader.ReadInt32();
            height = reader.ReadInt32();
            face = reader.ReadBytes(width * height * 4);
        }
        var frames = new Frames(width, height, face);

        StatusAndGetters(modelDir, frames);
        Layouts(modelDir, frames);
        InitFromMemory(modelDir, frames);
        NoGarbagePerFrame(modelDir, frames);
        ExpressionsAndEyes(modelDir, frames);
        SeveralFaces(modelDir, frames);
        SearchSettings(modelDir, frames);
        BlendshapeMapping();
        CameraAndCallbacks(dir, modelDir, frames);
        EditorReload(dir, modelDir, frames);
        NonAsciiPaths(dir, frames);
        PlayModeWithoutDomainReload(dir, modelDir, frames);
        OrientationMapping();
        UnityLogic();
        FaceTrackerComponent(modelDir, frames);

        if (s_failures > 0)
        {
            Console.Error.WriteLine(s_failures + " check(s) failed");
            return 1;
        }
        Console.WriteLine("C# binding: all checks passed");
        return 0;
    }

    static void StatusAndGetters(string modelDir, Frames f)
    {
        int width = f.Width, height = f.Height;
        byte[] face = f.TopDownRgba;
        var blank = new byte[width * height * 4];

        ZeqTracker.Release();
        CheckEqual(ZeqTracker.Disabled, ZeqTracker.Update(face, width, height, false), "update before enable");
        ZeqTracker.Enable(true);
        CheckEqual(ZeqTracker.NotInitialised, ZeqTracker.Update(face, width, height, false), "update before init");
        CheckEqual(-3, ZeqTracker.Init((string)null), "init without directory");
        CheckEqual(0, ZeqTracker.Init(modelDir), "init");
        CheckEqual(ZeqTracker.NoFace, ZeqTracker.Update(blank, width, height, false), "search on a blank frame");
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(face, width, height, false), "search and track the face");
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(face, width, height, false), "track the face");
        CheckEqual(ZeqTracker.BadFrameSize, ZeqTracker.Update(face, width, height + 1, false), "frame larger than its array");

        CheckEqual(30, ZeqTracker.PointCount, "point count");
        var padded = new float[ZeqTracker.PointFloats + 1];
        padded[60] = -7f;
        CheckEqual(30, ZeqTracker.GetPoints(padded), "points written into a longer array");
        CheckEqual(-7f, padded[60], "nothing written past 60 floats");
        var points = new float[ZeqTracker.PointFloats];
        var confidence = new float[ZeqTracker.PointCountMax];
        CheckEqual(30, ZeqTracker.GetPoints(points), "points written");
        CheckEqual(30, ZeqTracker.GetConfidence(confidence), "confidences written");
        CheckEqual(0, ZeqTracker.GetPoints(new float[59]), "a short points array is refused");
        CheckEqual(0, ZeqTracker.GetConfidence(null), "a null confidence array is refused");
        for (int i = 0; i < 30; ++i)
            Check(points[2 * i] >= 0 && points[2 * i] < width && points[2 * i + 1] >= 0 &&
                  points[2 * i + 1] < height, "point " + i + " inside the frame");
        foreach (float c in confidence) Check(c >= 0f && c <= 1f, "confidence in [0, 1]");
        float[] allocated = ZeqTracker.GetPoints();
        Check(allocated != null && Equal(allocated, points, 0f), "allocating getter agrees");
        Check(!float.IsNaN(ZeqTracker.PitchRadians) && !float.IsNaN(ZeqTracker.YawRadians) &&
              !float.IsNaN(ZeqTracker.RollRadians), "finite head angles");
        Check(ZeqTracker.ScaleInImage > 0f, "scale in image");
        Check(ZeqTracker.Smoothing, "smoothing on by default");
        ZeqTracker.Smoothing = false;
        Check(!ZeqTracker.Smoothing, "smoothing switched off (bool marshalled as one byte)");
        ZeqTracker.Smoothing = true;

        float x, y, z;
        Check(ZeqTracker.TryGetTranslation(1000f, width / 2f, height / 2f, out x, out y, out z) && z > 0f,
              "translation in front of the camera");
        Check(ZeqTracker.TryGetTranslationInImage(out x, out y) && x > 0f && y > 0f, "translation in image");
        float sx, sy, sz;
        ZeqTracker.GetScale3D(out sx, out sy, out sz);
        Check(sx > 0f && sy > 0f && sz == 1f, "3D scale");

        var camera = new float[] { 1000, 0, width / 2f, 0, 1000, height / 2f, 0, 0, 1 };
        var m = new float[16];
        Check(ZeqTracker.TryGetTransform(camera, null, m), "transform solved");
        Check(m[3] == 0f && m[7] == 0f && m[11] == 0f && m[15] == 1f, "transform bottom row");
        Check(m[14] > 0f, "transform translation in front of the camera");
        Check(ZeqTracker.TryGetTransform(camera, new float[5], new[] { 36, 39, 42, 45, 30, 33 }, m),
              "transform from a subset");
        var kept = (float[])m.Clone();
        Check(!ZeqTracker.TryGetTransform(camera, null, new[] { 1, 2, 3 }, m), "three points are too few");
        Check(Equal(kept, m, 0f), "a failed transform leaves the matrix as it was");

        float fovX, fovY;
        Check(ZeqTracker.TryCalibration(new float[] { 1000, 0, 320, 0, 1000, 240, 0, 0, 1 }, 640, 480,
                                        out fovX, out fovY), "calibration");
        Check(Math.Abs(fovX - 35.49) < 0.01 && Math.Abs(fovY - 26.99) < 0.01,
              "fields of view " + fovX + ", " + fovY);
        Check(ZeqTracker.WorkTime(0) >= 0.0 && ZeqTracker.WorkTime(10) == -1.0, "work times");

        // Overlay on a bottom-up copy, and the flip round trip.
        var shown = (byte[])face.Clone();
        Check(ZeqTracker.FlipImage(shown, width, height, 0), "flip");
        var flipped = (byte[])shown.Clone();
        Check(ZeqTracker.ShowResults(shown, width, height, 30f), "overlay");
        Check(!Equal(shown, flipped), "overlay drew something");
        ZeqTracker.FlipImage(flipped, width, height, 0);
        Check(Equal(flipped, face), "flip twice restores the frame");
    }

    // A model folder and a clip under a name in three scripts, as a user's home
    // folder may be named: the binding must hand the plug-in UTF-8.
    static void NonAsciiPaths(string dir, Frames f)
    {
        string named = Path.Combine(dir, "modèle é ü 日本");
        Directory.CreateDirectory(named);
        foreach (string file in Directory.GetFiles(Path.Combine(dir, "model")))
            File.Copy(file, Path.Combine(named, Path.GetFileName(file)), true);
        string clip = Path.Combine(named, "clip é 日本.avi");
        File.Copy(Path.Combine(dir, "clip.avi"), clip, true);

        ZeqTracker.Enable(true);
        CheckEqual(0, ZeqTracker.Init(named), "init from a folder named with é, ü and 日本");
        ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "tracks with that model");
        CheckEqual(0, ZeqTracker.OpenVideoFile(clip), "a clip named with é and 日本 opens");
        ZeqTracker.CloseCamera();
        ZeqTracker.Release();
    }

    delegate int FrameFeed(Frames f);

    // Points after a fresh init and two frames (search, then track) fed one way.
    static float[] TrackTwice(string modelDir, Frames f, FrameFeed feed, string what)
    {
        CheckEqual(0, ZeqTracker.Init(modelDir), "init for " + what);
        feed(f);
        CheckEqual(ZeqTracker.Tracked, feed(f), what + " tracks");
        var points = new float[ZeqTracker.PointFloats];
        return ZeqTracker.GetPoints(points) == 30 ? points : null;
    }

    static void Layouts(string modelDir, Frames f)
    {
        float[] reference = TrackTwice(modelDir, f, g => ZeqTracker.Update(g.TopDownRgba, g.Width, g.Height, false),
                                       "top-down RGBA");
        byte[] bottomUpRgba = ToBytes(f.BottomUp);
        var nativeFrame = new NativeArray<Color32>(f.Width * f.Height, Allocator.Persistent);
        nativeFrame.CopyFrom(f.BottomUp);
        var cases = new KeyValuePair<string, FrameFeed>[] {
            new KeyValuePair<string, FrameFeed>("bottom-up Color32[]", g => ZeqTracker.Update(g.BottomUp, g.Width, g.Height)),
            new KeyValuePair<string, FrameFeed>("RGBA byte[] in the default, bottom-up order",
                                                g => ZeqTracker.Update(bottomUpRgba, g.Width, g.Height)),
            new KeyValuePair<string, FrameFeed>("top-down Color32[]",
                                                g => ZeqTracker.Update(g.TopDown, g.Width, g.Height, false)),
            new KeyValuePair<string, FrameFeed>("bottom-up NativeArray",
                                                g => ZeqTracker.Update(nativeFrame, g.Width, g.Height)),
            new KeyValuePair<string, FrameFeed>("bottom-up BGR24 with padded rows",
                                                g => ZeqTracker.Update(g.PaddedBgrBottomUp, g.Width, g.Height,
                                                                       g.PaddedRowBytes, ZeqPixelFormat.Bgr24, true)),
        };
        foreach (var c in cases)
        {
            float[] points = TrackTwice(modelDir, f, c.Value, c.Key);
            Check(reference != null && points != null && Equal(reference, points, 1e-3f),
                  c.Key + " gives the points of top-down RGBA");
        }
        nativeFrame.Dispose();

        // Turned and mirrored pictures: every combination stood upright by the
        // plug-in gives the upright picture's points.
        foreach (CameraRotation rotation in Enum.GetValues(typeof(CameraRotation)))
            foreach (bool mirror in new[] { false, true })
            {
                int storedWidth, storedHeight;
                Color32[] stored = StoredFor(f, rotation, mirror, out storedWidth, out storedHeight);
                string what = rotation + (mirror ? " mirrored" : "");
                float[] points = TrackTwice(modelDir, f, g => ZeqTracker.Update(stored, storedWidth, storedHeight, true,
                                                                              rotation, mirror), what);
                Check(reference != null && points != null && Equal(reference, points, 0f),
                      what + " gives the upright picture's points");
            }

        // Layouts refused before anything is read: the status is not replaced.
        int w = f.Width, h = f.Height;
        var bad = new[] {
            new KeyValuePair<string, int>("stride shorter than a row",
                                          ZeqTracker.Update(f.TopDownRgba, w, h, w * 4 - 1, ZeqPixelFormat.Rgba32, false)),
            new KeyValuePair<string, int>("unknown format",
                                          ZeqTracker.Update(f.TopDownRgba, w, h, w * 4, (ZeqPixelFormat)9, false)),
            new KeyValuePair<string, int>("unknown format through a pointer", UpdatePinnedUnknownFormat(f)),
        };
        foreach (var b in bad) CheckEqual(ZeqTracker.BadImageLayout, b.Value, b.Key);
        CheckEqual(30, ZeqTracker.PointCount, "refused layouts keep the tracked status");
        CheckEqual(ZeqTracker.BadFrameSize, ZeqTracker.Update(new Color32[w * h - 1], w, h), "Color32[] too short");
        CheckEqual(ZeqTracker.BadFrameSize,
                   ZeqTracker.Update(f.PaddedBgrBottomUp, w, h + 1, f.PaddedRowBytes, ZeqPixelFormat.Bgr24, true),
                   "byte[] too short for its rows");
        CheckEqual(ZeqTracker.NotUpdated, ZeqTracker.Update((Color32[])null, w, h), "null Color32[]");
    }

    // The face, bottom row first, as a camera stores it when its picture must be
    // turned clockwise by `rotation` and then mirrored to stand upright: the
    // upright picture mirrored back, then turned back one counter-clockwise
    // quarter at a time.
    static Color32[] StoredFor(Frames f, CameraRotation rotation, bool mirror, out int width, out int height)
    {
        int w = f.Width, h = f.Height;
        var picture = new Color32[w * h];  // top row first
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) picture[y * w + x] = f.TopDown[y * w + (mirror ? w - 1 - x : x)];
        int turns = ZeqOrientation.QuarterTurns(rotation);
        for (int t = 0; t < turns; ++t)
        {
            // One quarter counter-clockwise: the top row becomes the left column, read upwards.
            var turned = new Color32[w * h];
            for (int y = 0; y < w; ++y)
                for (int x = 0; x < h; ++x) turned[y * h + x] = picture[x * w + (w - 1 - y)];
            picture = turned;
            int side = w;
            w = h;
            h = side;
        }
        var bottomUp = new Color32[w * h];
        for (int y = 0; y < h; ++y) Array.Copy(picture, y * w, bottomUp, (h - 1 - y) * w, w);
        width = w;
        height = h;
        return bottomUp;
    }

    static byte[] ToBytes(Color32[] pixels)
    {
        var bytes = new byte[pixels.Length * 4];
        for (int i = 0; i < pixels.Length; ++i)
        {
            bytes[4 * i] = pixels[i].r;
            bytes[4 * i + 1] = pixels[i].g;
            bytes[4 * i + 2] = pixels[i].b;
            bytes[4 * i + 3] = pixels[i].a;
        }
        return bytes;
    }

    static int UpdatePinnedUnknownFormat(Frames f)
    {
        GCHandle pin = GCHandle.Alloc(f.TopDownRgba, GCHandleType.Pinned);
        try
        {
            return ZeqTracker.Update(pin.AddrOfPinnedObject(), f.Width, f.Height, f.Width * 4, (ZeqPixelFormat)6, false);
        }
        finally
        {
            pin.Free();
        }
    }

    static void InitFromMemory(string modelDir, Frames f)
    {
        byte[] model = File.ReadAllBytes(Path.Combine(modelDir, "zeqTracker.model"));
        string cascade = File.ReadAllText(Path.Combine(modelDir, "face.xml"));

        float[] fromDirectory = TrackTwice(modelDir, f, g => ZeqTracker.Update(g.BottomUp, g.Width, g.Height),
                                           "directory model");
        CheckEqual(0, ZeqTracker.Init(model, cascade), "init from memory");
        ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "memory model tracks");
        var points = new float[ZeqTracker.PointFloats];
        Check(ZeqTracker.GetPoints(points) == 30 && fromDirectory != null && Equal(points, fromDirectory, 1e-3f),
              "the model from memory gives the points of the model directory");

        var truncated = new byte[model.Length / 2];
        Array.Copy(model, truncated, truncated.Length);
        var failures = new[] {
            new { What = "truncated model", Model = truncated, Cascade = cascade, Expected = ZeqTracker.InitModelFailed },
            new { What = "cascade that is not one", Model = model, Cascade = "<opencv_storage/>",
                  Expected = ZeqTracker.InitCascadeFailed },
            new { What = "null model", Model = (byte[])null, Cascade = cascade, Expected = ZeqTracker.InitBadArguments },
            new { What = "empty cascade", Model = model, Cascade = "", Expected = ZeqTracker.InitBadArguments },
        };
        foreach (var failure in failures)
        {
            int result = 0;
            string log = CaptureErrors(() => result = ZeqTracker.Init(failure.Model, failure.Cascade));
            CheckEqual(failure.Expected, result, "init from memory, " + failure.What);
            string message = ZeqTracker.LastError;
            Check(message.Length > 0 && log.Contains(message), "the failure's message is logged: " + failure.What);
        }
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height),
                   "failed inits keep the working tracker");
    }

    // The sample's per-frame path: update, then read everything a game reads.
    static void NoGarbagePerFrame(string modelDir, Frames f)
    {
        CheckEqual(0, ZeqTracker.Init(modelDir), "init for the allocation count");
        var points = new float[ZeqTracker.PointFloats];
        var confidence = new float[ZeqTracker.PointCountMax];
        var matrix = new float[ZeqTracker.TransformFloats];
        var camera = new float[] { f.Width, 0, f.Width / 2f, 0, f.Width, f.Height / 2f, 0, 0, 1 };
        var expressions = new float[ZeqTracker.ExpressionNames.Count];
        var eyes = new float[ZeqTracker.EyeFloats];
        var faces = new ZeqFace[2];
        int tracked = 0;
        float sum = 0f;
        long before = 0;
        for (int frame = 0; frame < 110; ++frame)
        {
            // The first frames compile the marshalling stubs; they are not counted.
            if (frame == 10) before = GC.GetAllocatedBytesForCurrentThread();
            if (ZeqTracker.Update(f.BottomUp, f.Width, f.Height) == ZeqTracker.Tracked && frame >= 10) ++tracked;
            ZeqTracker.GetPoints(points);
            ZeqTracker.GetConfidence(confidence);
            ZeqTracker.TryGetTransform(camera, null, matrix);
            ZeqTracker.GetExpressions(expressions);
            ZeqTracker.GetEyes(eyes);
            ZeqTracker.GetFaces(faces);
            float x, y, z;
            ZeqTracker.TryGetTranslation(f.Width, f.Width / 2f, f.Height / 2f, out x, out y, out z);
            sum += ZeqTracker.PitchRadians + ZeqTracker.YawRadians + ZeqTracker.RollRadians + ZeqTracker.ScaleInImage;
        }
        long allocated = GC.GetAllocatedBytesForCurrentThread() - before;
        CheckEqual(100, tracked, "tracked frames of the allocation count");
        CheckEqual(0L, allocated, "bytes allocated by 100 update + read cycles");
        Check(!float.IsNaN(sum), "results read");
    }

    static void ExpressionsAndEyes(string modelDir, Frames f)
    {
        var names = ZeqTracker.ExpressionNames;
        CheckEqual(37, names.Count, "expression count");
        CheckEqual("eyeBlinkLeft", names[0], "first expression name");
        CheckEqual("eyeLookDownRight", names[names.Count - 1], "last expression name");
        CheckEqual(-1, ZeqTrackerNative.ZEQ_UnityGetExpressionName(37, null, 0), "name of a bad index");

        CheckEqual(0, ZeqTracker.Init(modelDir), "init for expressions");
        var values = new float[names.Count + 1];
        values[names.Count] = -7f;
        CheckEqual(0, ZeqTracker.GetExpressions(values), "no expressions before a face");
        Check(!ZeqTracker.CalibrateNeutral(), "no neutral face before a face");
        var eyes = new float[ZeqTracker.EyeFloats];
        Check(!ZeqTracker.GetEyes(eyes), "no eyes before a face");
        for (int frame = 0; frame < 3; ++frame) ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        CheckEqual(names.Count, ZeqTracker.GetExpressions(values), "expressions of the tracked face");
        CheckEqual(-7f, values[names.Count], "nothing written past the coefficients");
        for (int i = 0; i < names.Count; ++i) Check(values[i] >= 0f && values[i] <= 1f, names[i] + " in [0, 1]");
        var three = new float[3];
        CheckEqual(names.Count, ZeqTracker.GetExpressions(three), "a short array takes the first values");
        CheckEqual(values[2], three[2], "the first values");

        Check(ZeqTracker.CalibrateNeutral(), "calibrate on the tracked face");
        for (int frame = 0; frame < 20; ++frame) ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        ZeqTracker.GetExpressions(values);
        for (int i = 0; i < names.Count; ++i) Check(values[i] < 0.05f, names[i] + " reads its neutral face as 0");

        Check(!ZeqTracker.GetEyes(new float[9]), "a short eye array is refused");
        Check(ZeqTracker.GetEyes(eyes), "eyes of the tracked face");
        Check(eyes[0] < eyes[2], "the first eye is on the picture's left");
        for (int k = 0; k < 2; ++k)
        {
            float g = eyes[4 + 3 * k] * eyes[4 + 3 * k] + eyes[5 + 3 * k] * eyes[5 + 3 * k] + eyes[6 + 3 * k] * eyes[6 + 3 * k];
            Check(Math.Abs(g - 1f) < 1e-4f && eyes[6 + 3 * k] < 0f, "gaze " + k + " is a unit vector towards the camera");
        }
        ZeqTracker.Release();
        CheckEqual(0, ZeqTracker.GetExpressions(values), "no expressions after release");
    }

    static readonly List<string> s_faceEvents = new List<string>();
    static void OnFaceAdded(int id) { s_faceEvents.Add("+" + id); }
    static void OnFaceRemoved(int id) { s_faceEvents.Add("-" + id); }

    static void SeveralFaces(string modelDir, Frames f)
    {
        var blank = new Color32[f.Width * f.Height];
        CheckEqual(0, ZeqTracker.Init(modelDir), "init for several faces");
        ZeqTracker.MaxFaces = 3;
        CheckEqual(3, ZeqTracker.MaxFaces, "three faces at most");
        bool refused = false;
        try { ZeqTracker.MaxFaces = 9; } catch (ArgumentOutOfRangeException) { refused = true; }
        Check(refused && ZeqTracker.MaxFaces == 3, "nine faces are refused");
        ZeqTracker.FaceAdded += OnFaceAdded;
        ZeqTracker.FaceRemoved += OnFaceRemoved;
        s_faceEvents.Clear();
        var faces = new ZeqFace[4];
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "the face is found");
        CheckEqual(1, ZeqTracker.FaceCount, "one face in the picture");
        CheckEqual(1, ZeqTracker.GetFaces(faces), "one face listed");
        var points = new float[ZeqTracker.PointFloats];
        ZeqTracker.GetPoints(points);
        Check(faces[0].id > 0 && faces[0].status == 1, "the face's id and status");
        Check(faces[0].PointX(3) == points[6] && faces[0].PointY(3) == points[7], "the face's points are face 0's");
        CheckEqual(ZeqFace.Size, Marshal.SizeOf(typeof(ZeqFace)), "the struct's size");
        ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        // A new session forgets the face; the next update reports it gone.
        CheckEqual(0, ZeqTracker.Init(modelDir), "init again");
        ZeqTracker.Update(blank, f.Width, f.Height);
        CheckEqual(0, ZeqTracker.FaceCount, "the face is gone");
        CheckEqual("+" + faces[0].id + " -" + faces[0].id, string.Join(" ", s_faceEvents), "added, then removed, once each");
        ZeqTracker.FaceAdded -= OnFaceAdded;
        ZeqTracker.FaceRemoved -= OnFaceRemoved;
        ZeqTracker.MaxFaces = 1;
        ZeqTracker.Release();
    }

    static void SearchSettings(string modelDir, Frames f)
    {
        CheckEqual(0, ZeqTracker.Init(modelDir), "init for the search settings");
        ZeqTracker.SetSearch(40, ZeqSearchOptions.Rolled | ZeqSearchOptions.Turned);
        Check(ZeqTracker.MinFaceSide == 40 && ZeqTracker.SearchOptions == (ZeqSearchOptions.Rolled | ZeqSearchOptions.Turned),
              "the search settings are kept");
        bool refused = false;
        try { ZeqTracker.SetSearch(10, ZeqSearchOptions.None); } catch (ArgumentOutOfRangeException) { refused = true; }
        Check(refused && ZeqTracker.MinFaceSide == 40, "a face side of 10 is refused and changes nothing");
        Check(!ZeqTracker.SetProfileCascade("<not a cascade/>") && ZeqTracker.LastError.Length > 0,
              "a text that is no cascade is refused with a reason");
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "the face is found with the extended search");
        ZeqTracker.SetSearch(ZeqTracker.DefaultMinFaceSide, ZeqSearchOptions.None);
        ZeqTracker.Release();
    }

    static void BlendshapeMapping()
    {
        var names = new[] { "eyeBlinkLeft", "jawOpen", "mouthSmileLeft" };
        var shapes = new List<string> { "jawOpen", "Smile_L", "eyeBlinkLeft", "unrelated" };
        var channels = new List<ZeqBlendshapeChannel>
        {
            new ZeqBlendshapeChannel { expression = "mouthSmileLeft", blendShape = "Smile_L", gain = 2f },
            new ZeqBlendshapeChannel { expression = "jawOpen", blendShape = "eyeBlinkLeft", gain = 0.5f },
            new ZeqBlendshapeChannel { expression = "noSuchExpression", blendShape = "unrelated", gain = 1f },
            null,
        };
        var map = new ZeqBlendshapeMap(Array.AsReadOnly(names), shapes.IndexOf, true, channels);
        var weights = new Dictionary<int, float>();
        map.Apply(new[] { 0.9f, 0.4f, 0.7f }, 3, 100f, (index, w) => weights[index] = w);
        CheckEqual(3, weights.Count, "three blendshapes driven");
        Check(Math.Abs(weights[0] - 40f) < 1e-4f, "jawOpen by name: " + weights[0]);
        Check(Math.Abs(weights[1] - 100f) < 1e-4f, "Smile_L by the channel, gain 2, clamped: " + weights[1]);
        Check(Math.Abs(weights[2] - 20f) < 1e-4f, "the channel replaces eyeBlinkLeft's by-name binding: " + weights[2]);

        var none = new ZeqBlendshapeMap(Array.AsReadOnly(names), shapes.IndexOf, false, null);
        CheckEqual(0, none.Bindings.Count, "no by-name bindings when switched off");
        var noMesh = new ZeqBlendshapeMap(Array.AsReadOnly(names), null, true, channels);
        CheckEqual(0, noMesh.Bindings.Count, "no bindings without a mesh");
    }

    static void CameraAndCallbacks(string dir, string modelDir, Frames f)
    {
        string clip = Path.Combine(dir, "clip.avi");
        CheckEqual(0, ZeqTracker.Init(modelDir), "init for the camera");

        // The frame callback survives a garbage collection.
        ZeqTracker.FrameReceived += OnFrame;
        GC.Collect();
        GC.WaitForPendingFinalizers();
        CheckEqual(0, ZeqTracker.OpenVideoFile(clip, CameraRotation.Clockwise270), "open the clip");
        CheckEqual(CameraPoll.NewFrame, PollForFrame(), "a frame of the clip");
        CheckEqual(2, s_calls.Count, "announcement and one frame");
        if (s_calls.Count == 2)
        {
            // A quarter turn swaps the announced size.
            CheckEqual(f.Height, s_calls[0].Width, "announced width");
            CheckEqual(f.Width, s_calls[0].Height, "announced height");
            Check(!s_calls[0].HasPixels, "announcement without pixels");
            Check(s_calls[1].HasPixels && s_calls[1].Width == f.Height && s_calls[1].Height == f.Width,
                  "rotated frame handed over");
            Check(s_calls[1].HasPixels && s_calls[1].FirstPixel[3] == 255, "opaque RGBA pixels");
        }

        // A throwing handler is logged, and the handlers after it still run.
        ZeqTracker.FrameReceived -= OnFrame;
        ZeqTracker.FrameReceived += ThrowingHandler;
        ZeqTracker.FrameReceived += OnFrame;
        s_calls.Clear();
        string log = CaptureErrors(() =>
        {
            ZeqTracker.OpenVideoFile(clip);
            PollForFrame();
        });
        CheckEqual(2, s_calls.Count, "the handler after a throwing one still runs");
        Check(s_calls.Count == 2 && s_calls[1].Width == f.Width && s_calls[1].Height == f.Height,
              "no rotation by default");
        Check(log.Contains("handler failure " + f.Width + "x" + f.Height), "the exception is logged");

        // Without handlers nothing is called any more.
        ZeqTracker.FrameReceived -= ThrowingHandler;
        ZeqTracker.FrameReceived -= OnFrame;
        s_calls.Clear();
        ZeqTracker.OpenVideoFile(clip);
        CheckEqual(CameraPoll.NewFrame, PollForFrame(), "a frame without handlers");
        CheckEqual(0, s_calls.Count, "no calls after the last handler left");
        ZeqTracker.CloseCamera();
        CheckEqual(-1, ZeqTracker.OpenCamera(99, 640, 480, 30, CameraRotation.Clockwise180), "no camera device 99");

        // Release.
        ZeqTracker.Release();
        CheckEqual(0, ZeqTracker.PointCount, "point count after release");
        Check(ZeqTracker.GetPoints() == null, "no points after release");
        CheckEqual(ZeqTracker.Disabled, ZeqTracker.Update(f.TopDownRgba, f.Width, f.Height, false), "update after release");
        float sx, sy, sz;
        ZeqTracker.GetScale3D(out sx, out sy, out sz);
        Check(sx == 1f && sy == 1f && sz == 1f, "3D scale without a face");
        Check(ZeqTrackerNative.NativeRendererCallback() != IntPtr.Zero, "render event function");
        IntPtr other = ZeqTrackerNative.createzeqTracker();
        Check(other != IntPtr.Zero, "factory");
        ZeqTrackerNative.destroyzeqTracker(other);
        ZeqTrackerNative.destroyzeqTracker(IntPtr.Zero);
    }

    // A script reload in the editor: the binding lets go of everything it set up.
    static void EditorReload(string dir, string modelDir, Frames f)
    {
        CheckEqual(0, ZeqTracker.Init(modelDir), "init before the reload");
        ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
        CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "tracked before the reload");
        ZeqTracker.FrameReceived += OnFrame;
        s_calls.Clear();
        UnityEditor.AssemblyReloadEvents.Raise();
        CheckEqual(0, ZeqTracker.PointCount, "tracker released by the reload");
        CheckEqual(ZeqTracker.Disabled, ZeqTracker.Update(f.BottomUp, f.Width, f.Height), "tracking off after the reload");
        ZeqTrackerNative.ZEQ_UnityCreateVideoCaptureFromFile(Path.Combine(dir, "clip.avi"), -1);
        CheckEqual(1, NativePollForFrame(), "a frame after the reload");
        CheckEqual(0, s_calls.Count, "no callback into the reloaded scripts");
        ZeqTrackerNative.ZEQ_UnityCloseVideoCapture();
        ZeqTracker.Shutdown();
    }

    // Play mode entered and left without a domain reload: both ends of a session
    // let go of the camera, the callback and the tracker.
    static void PlayModeWithoutDomainReload(string dir, string modelDir, Frames f)
    {
        MethodInfo reset = null;
        foreach (MethodInfo m in typeof(ZeqTracker).GetMethods(BindingFlags.Static | BindingFlags.Public |
                                                               BindingFlags.NonPublic))
            foreach (RuntimeInitializeOnLoadMethodAttribute a in
                     m.GetCustomAttributes(typeof(RuntimeInitializeOnLoadMethodAttribute), false))
                if (a.loadType == RuntimeInitializeLoadType.SubsystemRegistration) reset = m;
        Check(reset != null, "a reset runs at subsystem registration");
        var ends = new KeyValuePair<string, Action>[] {
            new KeyValuePair<string, Action>("leaving Play mode",
                () => UnityEditor.EditorApplication.RaisePlayMode(UnityEditor.PlayModeStateChange.ExitingPlayMode)),
            new KeyValuePair<string, Action>("entering Play mode", () => { if (reset != null) reset.Invoke(null, null); }),
        };
        foreach (var end in ends)
        {
            CheckEqual(0, ZeqTracker.Init(modelDir), "init before " + end.Key);
            ZeqTracker.Update(f.BottomUp, f.Width, f.Height);
            ZeqTracker.FrameReceived += OnFrame;
            CheckEqual(0, ZeqTracker.OpenVideoFile(Path.Combine(dir, "clip.avi")), "camera open before " + end.Key);
            UnityEditor.EditorApplication.RaisePlayMode(UnityEditor.PlayModeStateChange.EnteredPlayMode);
            CheckEqual(ZeqTracker.Tracked, ZeqTracker.Update(f.BottomUp, f.Width, f.Height),
                       "entering Play mode's event changes nothing");
            end.Value();
            s_calls.Clear();
            CheckEqual(CameraPoll.NotDelivering, ZeqTracker.PollCamera(), "no camera after " + end.Key);
            ZeqTrackerNative.ZEQ_UnityCreateVideoCaptureFromFile(Path.Combine(dir, "clip.avi"), -1);
            CheckEqual(1, NativePollForFrame(), "a frame from the reopened clip");
            ZeqTrackerNative.ZEQ_UnityCloseVideoCapture();
            CheckEqual(0, s_calls.Count, "handlers dropped on " + end.Key);
            CheckEqual(ZeqTracker.Disabled, ZeqTracker.Update(f.BottomUp, f.Width, f.Height),
                       "tracker released on " + end.Key);
        }
        ZeqTracker.Shutdown();
    }

    static void OrientationMapping()
    {
        var camera = new[] {
            new KeyValuePair<CameraRotation, int>(CameraRotation.None, -1),
            new KeyValuePair<CameraRotation, int>(CameraRotation.Clockwise90, 0),
            new KeyValuePair<CameraRotation, int>(CameraRotation.Clockwise180, 1),
            new KeyValuePair<CameraRotation, int>(CameraRotation.Clockwise270, 2),
            new KeyValuePair<CameraRotation, int>((CameraRotation)45, -1),
        };
        foreach (var c in camera) CheckEqual(c.Value, ZeqOrientation.NativeCameraCode(c.Key), "camera code of " + c.Key);

        var degrees = new[] {
            new KeyValuePair<float, CameraRotation>(0f, CameraRotation.None),
            new KeyValuePair<float, CameraRotation>(90f, CameraRotation.Clockwise90),
            new KeyValuePair<float, CameraRotation>(180f, CameraRotation.Clockwise180),
            new KeyValuePair<float, CameraRotation>(270f, CameraRotation.Clockwise270),
            new KeyValuePair<float, CameraRotation>(-90f, CameraRotation.Clockwise270),
            new KeyValuePair<float, CameraRotation>(450f, CameraRotation.Clockwise90),
            new KeyValuePair<float, CameraRotation>(-360f, CameraRotation.None),
            new KeyValuePair<float, CameraRotation>(88f, CameraRotation.Clockwise90),
            new KeyValuePair<float, CameraRotation>(float.NaN, CameraRotation.None),
        };
        foreach (var d in degrees) CheckEqual(d.Value, ZeqOrientation.FromDegrees(d.Key), "rotation of " + d.Key + " degrees");

        // Native flags: bit 0 bottom-up, bits 1-2 clockwise quarter turns, bit 3 mirror.
        CheckEqual(0, ZeqOrientation.FrameFlags(false, CameraRotation.None, false), "no flags");
        CheckEqual(1, ZeqOrientation.FrameFlags(true, CameraRotation.None, false), "bottom-up");
        CheckEqual(2 | 8, ZeqOrientation.FrameFlags(false, CameraRotation.Clockwise90, true), "90, mirrored");
        CheckEqual(1 | 4, ZeqOrientation.FrameFlags(true, CameraRotation.Clockwise180, false), "bottom-up, 180");
        CheckEqual(6, ZeqOrientation.FrameFlags(false, CameraRotation.Clockwise270, false), "270");
        CheckEqual(1 | 6, ZeqOrientation.WebCamFlags(270, false, false), "webcam at 270 degrees");
        CheckEqual(2 | 8, ZeqOrientation.WebCamFlags(90, true, true), "vertically mirrored front webcam at 90 degrees");

        int uw, uh;
        ZeqOrientation.UprightSize(640, 480, CameraRotation.Clockwise90, out uw, out uh);
        Check(uw == 480 && uh == 640, "a quarter turn swaps the sides");
        ZeqOrientation.UprightSize(640, 480, CameraRotation.Clockwise180, out uw, out uh);
        Check(uw == 640 && uh == 480, "a half turn keeps them");
    }

    // ----------------------------------------------------------------------
    // A frame callback registered from a scripting domain that is then unloaded.

    static int s_childFrames;

    static void CountFrame(int width, int height, IntPtr rgba) { ++s_childFrames; }

    static void ChildDomainWork()
    {
        string clip = (string)AppDomain.CurrentDomain.GetData("clip");
        ZeqTracker.FrameReceived += CountFrame;
        ZeqTracker.OpenVideoFile(clip);
        PollForFrame();
        AppDomain.CurrentDomain.SetData("frames", s_childFrames);
    }

    static int DomainUnloadScenario(string dir)
    {
        string clip = Path.Combine(dir, "clip.avi");
        AppDomain child = AppDomain.CreateDomain("zeq-scripts", null, AppDomain.CurrentDomain.SetupInformation);
        child.SetData("clip", clip);
        child.DoCallBack(ChildDomainWork);
        int childFrames = (int)child.GetData("frames");
        AppDomain.Unload(child);

        // The plug-in now lives on in a domain that never registered anything.
        int opened = ZeqTrackerNative.ZEQ_UnityCreateVideoCaptureFromFile(clip, -1);
        NativePollForFrame();
        NativePollForFrame();
        ZeqTrackerNative.ZEQ_UnityCloseVideoCapture();

        // And a new domain's callback works as before.
        ZeqTracker.FrameReceived += CountFrame;
        s_childFrames = 0;
        ZeqTracker.OpenVideoFile(clip);
        PollForFrame();
        int laterFrames = s_childFrames;
        ZeqTracker.Shutdown();

        CheckEqual(2, childFrames, "the child domain received the announcement and a frame");
        CheckEqual(0, opened, "the clip opens after the unload");
        CheckEqual(2, laterFrames, "a later registration is called");
        if (s_failures > 0) return 1;
        Console.WriteLine("domain unload: the process survived");
        return 0;
    }

    // The camera is read on the plug-in's own thread: poll as a game would, once
    // per frame, until a frame arrives (the deadline only guards against a hang).
    static CameraPoll PollForFrame()
    {
        DateTime deadline = DateTime.UtcNow.AddSeconds(20);
        for (;;)
        {
            CameraPoll result = ZeqTracker.PollCamera();
            if (result != CameraPoll.NoNewFrame || DateTime.UtcNow > deadline) return result;
            System.Threading.Thread.Sleep(1);
        }
    }

    static int NativePollForFrame()
    {
        DateTime deadline = DateTime.UtcNow.AddSeconds(20);
        for (;;)
        {
            int status;
            int result = ZeqTrackerNative.ZEQ_UnityPollVideoCapture(out status);
            if (result != 0 || DateTime.UtcNow > deadline) return result;
            System.Threading.Thread.Sleep(1);
        }
    }

    // What the binding logs (the stand-in Debug writes to standard error) while doing something.
    static string CaptureErrors(Action action)
    {
        TextWriter stderr = Console.Error;
        var log = new StringWriter();
        Console.SetError(log);
        try
        {
            action();
        }
        finally
        {
            Console.SetError(stderr);
        }
        return log.ToString();
    }

    static bool Equal(byte[] a, byte[] b)
    {
        if (a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    static bool Equal(float[] a, float[] b, float tolerance)
    {
        if (a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; ++i)
            if (!(Math.Abs(a[i] - b[i]) <= tolerance)) return false;
        return true;
    }
}

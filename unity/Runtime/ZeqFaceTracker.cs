// The one component a scene needs: it opens a source (a webcam, the plug-in's
// own camera, or any texture the game supplies), tracks the face in it once
// per frame and offers the results in Unity's terms: a TrackingState, the head
// pose in the camera's space, the points in texture and viewport coordinates,
// and face found / updated / lost events.
//
// The native tracker is one per process, so one ZeqFaceTracker is active at a
// time. The per-frame path makes no garbage and moves no pixel in C#: rotation,
// mirroring and row order go to the plug-in as flags.

#if UNITY_2018_1_OR_NEWER
using System;
using Unity.Collections;
using UnityEngine;
using UnityEngine.Events;
using UnityEngine.Rendering;

namespace Zeq
{
    public enum FaceSource
    {
        /// <summary>A WebCamTexture opened by the component.</summary>
        Webcam,
        /// <summary>The plug-in's own camera (desktop players and the editor).</summary>
        PluginCamera,
        /// <summary>Any Texture the game supplies, read back from the GPU.</summary>
        Texture,
    }

    [DisallowMultipleComponent]
    [AddComponentMenu("zeqtracker/Zeq Face Tracker")]
    public class ZeqFaceTracker : MonoBehaviour
    {
        [Header("Source")]
        public FaceSource source = FaceSource.Webcam;

        [Tooltip("Webcam by name; empty picks the device by index.")]
        public string webcamName = "";
        public int webcamIndex = 0;
        public int requestedWidth = 640;
        public int requestedHeight = 480;
        public int requestedFps = 30;
        [Tooltip("Track and show a front-facing camera as a mirror, as people expect to see themselves.")]
        public bool mirrorFrontCamera = true;

        [Tooltip("Plug-in camera: device number.")]
        public int pluginCameraDevice = 0;
        [Tooltip("Plug-in camera: the clockwise turn that stands its picture upright.")]
        public CameraRotation pluginCameraRotation = CameraRotation.None;

        [Tooltip("Texture source: any texture (render texture, video, decoded image).")]
        public Texture sourceTexture;
        [Tooltip("Texture source: the clockwise turn that stands its picture upright.")]
        public CameraRotation textureRotation = CameraRotation.None;
        public bool mirrorTexture = false;

        [Header("Model (the package's own files by default)")]
        public TextAsset trackerModel;
        public TextAsset faceCascade;
        [Tooltip("Profile cascade for turned faces (none: turned faces are not looked for).")]
        public TextAsset profileCascade;

        [Header("Finding the face")]
        [Tooltip("Smallest face found, in pixels of the detector's box: 40 finds a player about two metres from a " +
                 "640 x 480 webcam, 80 (the library's default) about one metre. Smaller costs a little more per " +
                 "searching frame and may take a few frames to find.")]
        [Range(ZeqTracker.SmallestFaceSide, ZeqTracker.LargestFaceSide)]
        public int minFaceSize = 40;
        [Tooltip("Also find faces tilted sideways (up to about 30 degrees).")]
        public bool findRolledFaces = true;
        [Tooltip("Also find faces turned towards a profile.")]
        public bool findTurnedFaces = true;

        [Header("Camera model")]
        [Tooltip("Focal length in pixels of the upright picture; 0 takes the picture's width (about 53 degrees across).")]
        public float focalLength = 0f;
        [Tooltip("Unity units per unit of the tracker's face model (about 3.6 mm of a real face).")]
        public float unitsPerModelUnit = ZeqUnitySpace.MetresPerModelUnit;
        [Tooltip("Optical-flow smoothing of the points inside the tracker.")]
        public bool smoothPoints = true;

        [Header("Events")]
        public UnityEvent onFaceFound = new UnityEvent();
        public UnityEvent onFaceUpdated = new UnityEvent();
        public UnityEvent onFaceLost = new UnityEvent();

        public event Action<ZeqFaceTracker> FaceFound;
        public event Action<ZeqFaceTracker> FaceUpdated;
        public event Action<ZeqFaceTracker> FaceLost;

        static ZeqFaceTracker s_active;

        readonly ZeqFaceStateMachine m_State = new ZeqFaceStateMachine();
        readonly float[] m_Points = new float[ZeqTracker.PointFloats];
        readonly float[] m_Confidence = new float[ZeqTracker.PointCountMax];
        readonly float[] m_Transform = new float[ZeqTracker.TransformFloats];
        readonly float[] m_CameraMatrix = new float[9];
        TrackingState m_SetupState = TrackingState.NotStarted;
        WebCamTexture m_Webcam;
        bool m_WebcamFront;
        Color32[] m_Pixels;
        Texture2D m_PluginFrame;
        int m_Session;
        bool m_ReadbackPending;
        bool m_HasPose;
        Matrix4x4 m_HeadMatrix;
        Pose m_HeadPose;

        // ------------------------------------------------------------------
        // Results

        /// <summary>What the tracker does now, or why it cannot.</summary>
        public TrackingState State { get { return m_SetupState != TrackingState.NotStarted ? m_SetupState : m_State.State; } }
        public bool IsTracking { get { return m_State.HasFace; } }
        /// <summary>Size of the upright picture the tracker sees; points refer to it.</summary>
        public int FrameWidth { get; private set; }
        public int FrameHeight { get; private set; }
        /// <summary>The picture as Unity holds it (webcam, plug-in frame or the source texture).</summary>
        public Texture DisplayTexture { get; private set; }
        /// <summary>How to show DisplayTexture as the tracker saw it: its rows
        /// top-first (flip it vertically), then turned clockwise, then mirrored.</summary>
        public bool DisplayRowsTopFirst { get; private set; }
        public CameraRotation DisplayRotation { get; private set; }
        public bool DisplayMirrored { get; private set; }

        /// <summary>The head in the Unity camera's local space (position in Unity
        /// units, the face looking along -z of the rotation); valid while HasPose.</summary>
        public Pose HeadPose { get { return m_HeadPose; } }
        /// <summary>The same as a matrix in model units (see ZeqUnitySpace.ToUnityMatrix).</summary>
        public Matrix4x4 HeadMatrix { get { return m_HeadMatrix; } }
        public bool HasPose { get { return m_HasPose && IsTracking; } }

        public float PitchRadians { get { return IsTracking ? ZeqTracker.PitchRadians : 0f; } }
        public float YawRadians { get { return IsTracking ? ZeqTracker.YawRadians : 0f; } }
        public float RollRadians { get { return IsTracking ? ZeqTracker.RollRadians : 0f; } }

        public int PointCount { get { return IsTracking ? ZeqTracker.PointCountMax : 0; } }

        /// <summary>Point i in pixels of the upright picture, y down from its top row.</summary>
        public Vector2 GetImagePoint(int i) { return new Vector2(m_Points[2 * i], m_Points[2 * i + 1]); }
        /// <summary>Point i as a texture pixel (y up from the bottom row) of the upright picture.</summary>
        public Vector2 GetTexturePoint(int i) { return ZeqUnitySpace.TexturePixel(m_Points[2 * i], m_Points[2 * i + 1], FrameHeight); }
        /// <summary>Point i in viewport coordinates (0..1, y up) of the upright picture shown full-screen.</summary>
        public Vector2 GetViewportPoint(int i)
        {
            return ZeqUnitySpace.Viewport(m_Points[2 * i], m_Points[2 * i + 1], FrameWidth, FrameHeight);
        }
        public float GetConfidence(int i) { return m_Confidence[i]; }

        /// <summary>The focal length in pixels used for the pose.</summary>
        public float FocalLengthPixels { get { return focalLength > 0f ? focalLength : FrameWidth; } }

        /// <summary>Sets a camera's vertical field of view to the intrinsics the
        /// pose was solved with, so content on the head lines up with the picture
        /// shown at the camera's aspect. False before the first frame.</summary>
        public bool ApplyFieldOfView(Camera camera)
        {
            if (camera == null || FrameHeight <= 0) return false;
            camera.fieldOfView = ZeqUnitySpace.VerticalFieldOfView(FocalLengthPixels, FrameHeight);
            return true;
        }

        // ------------------------------------------------------------------
        // Life cycle

        void OnEnable()
        {
            if (s_active != null && s_active != this)
            {
                Debug.LogError("zeqtracker: only one ZeqFaceTracker can be active; " + name + " stays off.");
                enabled = false;
                return;
            }
            s_active = this;
            ++m_Session;
            m_State.Reset();
            m_SetupState = TrackingState.NotStarted;
            if (trackerModel == null || faceCascade == null)
            {
                Debug.LogError("zeqtracker: ZeqFaceTracker needs the tracker model and the face cascade " +
                               "(Runtime/Models of the package).");
                m_SetupState = TrackingState.InitFailed;
                return;
            }
            if (ZeqTracker.Init(trackerModel.bytes, faceCascade.text) != 0)
            {
                m_SetupState = TrackingState.InitFailed;
                return;
            }
            ApplySearch();
            StartSource();
        }

        // The search settings of the inspector; a value out of range falls back
        // to the library's default search with a message.
        void ApplySearch()
        {
            if (findTurnedFaces && profileCascade != null && !ZeqTracker.SetProfileCascade(profileCascade.text))
                Debug.LogWarning("zeqtracker: the profile cascade was refused: " + ZeqTracker.LastError);
            var options = ZeqSearchOptions.None;
            if (findRolledFaces) options |= ZeqSearchOptions.Rolled;
            if (findTurnedFaces) options |= ZeqSearchOptions.Turned;
            try
            {
                ZeqTracker.SetSearch(minFaceSize, options);
            }
            catch (ArgumentOutOfRangeException e)
            {
                Debug.LogWarning("zeqtracker: " + e.Message + "; the default search is used.");
                ZeqTracker.SetSearch(ZeqTracker.DefaultMinFaceSide, ZeqSearchOptions.None);
            }
        }

        void OnDisable()
        {
            if (s_active != this) return;
            ++m_Session;  // a readback still in flight is dropped
            StopSource();
            ZeqTracker.Release();
            Raise(m_State.Apply(TrackingState.NotStarted));
            s_active = null;
        }

        void StartSource()
        {
            switch (source)
            {
                case FaceSource.Webcam:
                    StartWebcam();
                    break;
                case FaceSource.PluginCamera:
                    ZeqTracker.FrameReceived += OnPluginFrame;
                    if (ZeqTracker.OpenCamera(pluginCameraDevice, requestedWidth, requestedHeight, requestedFps,
                                              pluginCameraRotation) != 0)
                        NoCamera("the plug-in cannot open camera " + pluginCameraDevice + ": " + ZeqTracker.LastError);
                    break;
                case FaceSource.Texture:
                    DisplayTexture = sourceTexture;
                    DisplayRowsTopFirst = false;
                    DisplayRotation = textureRotation;
                    DisplayMirrored = mirrorTexture;
                    break;
            }
        }

        void StopSource()
        {
            if (m_Webcam != null)
            {
                m_Webcam.Stop();
                Destroy(m_Webcam);
                m_Webcam = null;
            }
            if (source == FaceSource.PluginCamera)
            {
                ZeqTracker.CloseCamera();
                ZeqTracker.FrameReceived -= OnPluginFrame;
            }
            m_ReadbackPending = false;
        }

        void StartWebcam()
        {
            WebCamDevice[] devices = WebCamTexture.devices;
            int index = -1;
            for (int i = 0; i < devices.Length && index < 0; ++i)
                if (!string.IsNullOrEmpty(webcamName) && devices[i].name == webcamName) index = i;
            if (index < 0 && string.IsNullOrEmpty(webcamName) && webcamIndex >= 0 && webcamIndex < devices.Length)
                index = webcamIndex;
            if (index < 0)
            {
                NoCamera(devices.Length == 0 ? "no webcam is connected"
                                             : "no webcam named '" + webcamName + "' or numbered " + webcamIndex);
                return;
            }
            m_WebcamFront = devices[index].isFrontFacing;
            m_Webcam = new WebCamTexture(devices[index].name, requestedWidth, requestedHeight, requestedFps);
            m_Webcam.Play();
            DisplayTexture = m_Webcam;
        }

        void NoCamera(string why)
        {
            Debug.LogError("zeqtracker: " + why);
            m_SetupState = TrackingState.NoCamera;
        }

        // ------------------------------------------------------------------
        // Frames

        void Update()
        {
            if (m_SetupState != TrackingState.NotStarted) return;
            switch (source)
            {
                case FaceSource.Webcam:
                    UpdateWebcam();
                    break;
                case FaceSource.PluginCamera:
                    int status;
                    if (ZeqTracker.PollCamera(out status) == CameraPoll.NewFrame) Track(status);
                    break;
                case FaceSource.Texture:
                    UpdateTexture();
                    break;
            }
        }

        void UpdateWebcam()
        {
            // A webcam that has not started reports a tiny placeholder size.
            if (m_Webcam == null || !m_Webcam.didUpdateThisFrame || m_Webcam.width < 16) return;
            int w = m_Webcam.width, h = m_Webcam.height;
            if (m_Pixels == null || m_Pixels.Length != w * h) m_Pixels = new Color32[w * h];
            m_Webcam.GetPixels32(m_Pixels);
            bool mirror = mirrorFrontCamera && m_WebcamFront;
            DisplayRowsTopFirst = m_Webcam.videoVerticallyMirrored;
            DisplayRotation = ZeqOrientation.FromDegrees(m_Webcam.videoRotationAngle);
            DisplayMirrored = mirror;
            SetFrameSize(w, h, DisplayRotation);
            Track(ZeqTracker.UpdateWithFlags(m_Pixels, w, h,
                                             ZeqOrientation.WebCamFlags(m_Webcam.videoRotationAngle,
                                                                        m_Webcam.videoVerticallyMirrored, mirror)));
        }

        void UpdateTexture()
        {
            DisplayTexture = sourceTexture;
            if (sourceTexture == null || m_ReadbackPending) return;
            if (SystemInfo.supportsAsyncGPUReadback)
            {
                // One request at a time: the main thread never waits for the GPU,
                // and a slow GPU skips frames instead of queueing them.
                m_ReadbackPending = true;
                int session = m_Session;
                AsyncGPUReadback.Request(sourceTexture, 0, TextureFormat.RGBA32, r => OnReadback(r, session));
                return;
            }
            var readable = sourceTexture as Texture2D;
            if (readable == null || !readable.isReadable)
            {
                Debug.LogError("zeqtracker: this platform has no AsyncGPUReadback; the source texture must be a " +
                               "readable Texture2D.");
                m_SetupState = TrackingState.NoCamera;
                return;
            }
            int w = readable.width, h = readable.height;
            Color32[] pixels = readable.GetPixels32();  // allocates; only where readbacks are missing
            SetFrameSize(w, h, textureRotation);
            Track(ZeqTracker.Update(pixels, w, h, true, textureRotation, mirrorTexture));
        }

        void OnReadback(AsyncGPUReadbackRequest request, int session)
        {
            if (session != m_Session) return;  // the component was switched off meanwhile
            m_ReadbackPending = false;
            if (request.hasError) return;
            NativeArray<Color32> pixels = request.GetData<Color32>();
            SetFrameSize(request.width, request.height, textureRotation);
            // Readbacks of textures are bottom row first, like texture data.
            Track(ZeqTracker.Update(pixels, request.width, request.height, true, textureRotation, mirrorTexture));
        }

        void OnPluginFrame(int width, int height, IntPtr rgba)
        {
            if (rgba == IntPtr.Zero || width <= 0 || height <= 0) return;
            if (m_PluginFrame == null || m_PluginFrame.width != width || m_PluginFrame.height != height)
            {
                if (m_PluginFrame != null) Destroy(m_PluginFrame);
                m_PluginFrame = new Texture2D(width, height, TextureFormat.RGBA32, false);
            }
            m_PluginFrame.LoadRawTextureData(rgba, width * height * 4);
            m_PluginFrame.Apply(false);
            DisplayTexture = m_PluginFrame;
            DisplayRowsTopFirst = true;  // the plug-in hands its frames over top row first, already upright
            DisplayRotation = CameraRotation.None;
            DisplayMirrored = false;
            SetFrameSize(width, height, CameraRotation.None);
        }

        void SetFrameSize(int storedWidth, int storedHeight, CameraRotation rotation)
        {
            int w, h;
            ZeqOrientation.UprightSize(storedWidth, storedHeight, rotation, out w, out h);
            FrameWidth = w;
            FrameHeight = h;
        }

        void Track(int status)
        {
            FaceChange change = m_State.Apply(ZeqTrackingStates.FromStatus(status));
            m_HasPose = false;
            if (IsTracking)
            {
                ZeqTracker.GetPoints(m_Points);
                ZeqTracker.GetConfidence(m_Confidence);
                if ((change & FaceChange.Found) != 0) ZeqTracker.Smoothing = smoothPoints;
                ZeqUnitySpace.CameraMatrix(FrameWidth, FrameHeight, FocalLengthPixels, m_CameraMatrix);
                if (ZeqTracker.TryGetTransform(m_CameraMatrix, null, m_Transform))
                {
                    m_HeadMatrix = ZeqUnitySpace.ToUnityMatrix(m_Transform);
                    m_HeadPose = ZeqUnitySpace.ToPose(m_HeadMatrix, unitsPerModelUnit);
                    m_HasPose = true;
                }
            }
            Raise(change);
        }

        void Raise(FaceChange change)
        {
            if ((change & FaceChange.Found) != 0) Invoke(onFaceFound, FaceFound);
            if ((change & FaceChange.Updated) != 0) Invoke(onFaceUpdated, FaceUpdated);
            if ((change & FaceChange.Lost) != 0) Invoke(onFaceLost, FaceLost);
        }

        void Invoke(UnityEvent unityEvent, Action<ZeqFaceTracker> handlers)
        {
            // A listener's exception is the listener's bug: log it and keep tracking.
            try
            {
                if (unityEvent != null) unityEvent.Invoke();
                if (handlers != null) handlers(this);
            }
            catch (Exception e)
            {
                Debug.LogException(e);
            }
        }

        void OnDestroy()
        {
            if (m_PluginFrame != null) Destroy(m_PluginFrame);
        }
    }
}
#endif

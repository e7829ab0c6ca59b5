// Minimal stand-ins for the Unity types that the binding and the sample use, so
// that both compile (and the binding runs) under plain Mono. Only the members
// used are declared; behaviour is just enough for the binding test: Debug
// writes to standard error, NativeArray holds unmanaged memory.

#if UNITY_5_3_OR_NEWER
using System;
using System.Runtime.InteropServices;

namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }
}

namespace UnityEngine
{
    [StructLayout(LayoutKind.Sequential)]
    public struct Color32
    {
        public byte r, g, b, a;

        public Color32(byte r, byte g, byte b, byte a)
        {
            this.r = r;
            this.g = g;
            this.b = b;
            this.a = a;
        }
    }

    public struct Vector2
    {
        public float x, y;

        public Vector2(float x, float y)
        {
            this.x = x;
            this.y = y;
        }

        public static Vector2 zero { get { return new Vector2(0f, 0f); } }
    }

    public struct Vector3
    {
        public float x, y, z;

        public Vector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }

        public static Vector3 zero { get { return new Vector3(0f, 0f, 0f); } }
        public static Vector3 one { get { return new Vector3(1f, 1f, 1f); } }
        public float magnitude { get { return (float)Math.Sqrt(x * x + y * y + z * z); } }

        public static Vector3 operator *(Vector3 v, float s) { return new Vector3(v.x * s, v.y * s, v.z * s); }
        public static Vector3 operator +(Vector3 a, Vector3 b) { return new Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
        public static Vector3 operator -(Vector3 a, Vector3 b) { return new Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }

        public static Vector3 Lerp(Vector3 a, Vector3 b, float t)
        {
            t = Math.Max(0f, Math.Min(1f, t));
            return a + (b - a) * t;
        }
    }

    public struct Vector4
    {
        public float x, y, z, w;

        public Vector4(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }

        public static explicit operator Vector3(Vector4 v) { return new Vector3(v.x, v.y, v.z); }
        public static implicit operator Vector4(Vector3 v) { return new Vector4(v.x, v.y, v.z, 0f); }
    }

    // Unity's quaternion arithmetic (Hamilton product, rotation of a vector).
    public struct Quaternion
    {
        public float x, y, z, w;

        public Quaternion(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }

        public static Quaternion identity { get { return new Quaternion(0f, 0f, 0f, 1f); } }

        // About z only, the one axis the stand-in needs.
        public static Quaternion Euler(float x, float y, float z) { return AngleAxis(z, new Vector3(0f, 0f, 1f)); }

        public static Quaternion operator *(Quaternion a, Quaternion b)
        {
            return new Quaternion(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                                  a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
                                  a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,
                                  a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
        }

        public static Vector3 operator *(Quaternion q, Vector3 v)
        {
            Quaternion r = q * new Quaternion(v.x, v.y, v.z, 0f) * new Quaternion(-q.x, -q.y, -q.z, q.w);
            return new Vector3(r.x, r.y, r.z);
        }

        public static Quaternion AngleAxis(float degrees, Vector3 axis)
        {
            double half = degrees * Math.PI / 360.0;
            float n = axis.magnitude, s = (float)Math.Sin(half) / n;
            return new Quaternion(axis.x * s, axis.y * s, axis.z * s, (float)Math.Cos(half));
        }

        // Normalised linear interpolation: close enough to Unity's slerp for a stand-in.
        public static Quaternion Slerp(Quaternion a, Quaternion b, float t)
        {
            t = Math.Max(0f, Math.Min(1f, t));
            float sign = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0f ? -1f : 1f;
            var q = new Quaternion(a.x + (sign * b.x - a.x) * t, a.y + (sign * b.y - a.y) * t,
                                   a.z + (sign * b.z - a.z) * t, a.w + (sign * b.w - a.w) * t);
            float n = (float)Math.Sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
            return new Quaternion(q.x / n, q.y / n, q.z / n, q.w / n);
        }
    }

    public struct Pose
    {
        public Vector3 position;
        public Quaternion rotation;

        public Pose(Vector3 position, Quaternion rotation)
        {
            this.position = position;
            this.rotation = rotation;
        }

        public static Pose identity { get { return new Pose(Vector3.zero, Quaternion.identity); } }
    }

    // Column-major like Unity's: m[row + 4 * column] = m[row, column].
    public struct Matrix4x4
    {
        float[] m_Values;

        public float this[int index]
        {
            get { return m_Values == null ? 0f : m_Values[index]; }
            set
            {
                if (m_Values == null) m_Values = new float[16];
                m_Values[index] = value;
            }
        }

        public float this[int row, int column]
        {
            get { return this[row + 4 * column]; }
            set { this[row + 4 * column] = value; }
        }

        public static Matrix4x4 identity { get { return Scale(new Vector3(1f, 1f, 1f)); } }

        public static Matrix4x4 Scale(Vector3 v)
        {
            var m = new Matrix4x4();
            m[0] = v.x;
            m[5] = v.y;
            m[10] = v.z;
            m[15] = 1f;
            return m;
        }

        public static Matrix4x4 operator *(Matrix4x4 a, Matrix4x4 b)
        {
            var m = new Matrix4x4();
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                {
                    float sum = 0f;
                    for (int k = 0; k < 4; ++k) sum += a[r, k] * b[k, c];
                    m[r, c] = sum;
                }
            return m;
        }

        public Vector4 GetColumn(int index)
        {
            return new Vector4(this[0, index], this[1, index], this[2, index], this[3, index]);
        }

        public Vector3 MultiplyPoint3x4(Vector3 p)
        {
            return new Vector3(this[0, 0] * p.x + this[0, 1] * p.y + this[0, 2] * p.z + this[0, 3],
                               this[1, 0] * p.x + this[1, 1] * p.y + this[1, 2] * p.z + this[1, 3],
                               this[2, 0] * p.x + this[2, 1] * p.y + this[2, 2] * p.z + this[2, 3]);
        }

        public Quaternion rotation { get { return Zeq.ZeqUnitySpace.RotationOf(this); } }

        public static Matrix4x4 TRS(Vector3 position, Quaternion q, Vector3 scale)
        {
            var m = new Matrix4x4();
            Vector3[] axes = { q * new Vector3(1f, 0f, 0f), q * new Vector3(0f, 1f, 0f), q * new Vector3(0f, 0f, 1f) };
            float[] s = { scale.x, scale.y, scale.z };
            for (int c = 0; c < 3; ++c)
            {
                m[0, c] = axes[c].x * s[c];
                m[1, c] = axes[c].y * s[c];
                m[2, c] = axes[c].z * s[c];
            }
            m[0, 3] = position.x;
            m[1, 3] = position.y;
            m[2, 3] = position.z;
            m[3, 3] = 1f;
            return m;
        }
    }

    public struct Rect
    {
        public Rect(float x, float y, float width, float height) { }
    }

    public class GUIContent
    {
        public static readonly GUIContent none = new GUIContent();
    }

    public static class GUI
    {
        public static void Box(Rect position, GUIContent content) { }
        public static void Label(Rect position, string text) { }
        public static bool Button(Rect position, string text) { return false; }
    }

    public static class Screen
    {
        public static int width { get { return 640; } }
        public static int height { get { return 480; } }
    }

    public static class Mathf
    {
        public const float Deg2Rad = (float)(Math.PI / 180.0);
        public static float Abs(float f) { return Math.Abs(f); }
        public static float Tan(float f) { return (float)Math.Tan(f); }
        public static float Clamp01(float f) { return Math.Max(0f, Math.Min(1f, f)); }
    }

    public static class Debug
    {
        public static void Log(object message) { Console.Error.WriteLine(message); }
        public static void LogWarning(object message) { Console.Error.WriteLine("warning: " + message); }
        public static void LogError(object message) { Console.Error.WriteLine("error: " + message); }
        public static void LogException(Exception exception) { Console.Error.WriteLine("exception: " + exception); }
    }

    public class Object
    {
        public string name { get; set; }
        public static void Destroy(Object obj) { }
        public static T FindObjectOfType<T>() where T : Object { return null; }
    }

    public enum PrimitiveType
    {
        Sphere,
        Capsule,
        Cylinder,
        Cube,
        Plane,
        Quad,
    }

    public enum CameraClearFlags
    {
        Skybox = 1,
        SolidColor = 2,
    }

    public struct Color
    {
        public float r, g, b, a;
        public static Color black { get { return new Color(); } }
    }

    public class Shader : Object
    {
        public static Shader Find(string name) { return new Shader(); }
    }

    public class GameObject : Object
    {
        readonly Transform m_Transform = new Transform();
        public GameObject() { }
        public GameObject(string name) { this.name = name; }
        public Transform transform { get { return m_Transform; } }
        public void SetActive(bool value) { }
        public T AddComponent<T>() where T : Component, new() { return new T(); }
        public T GetComponent<T>() where T : Component, new() { return new T(); }
        public static GameObject CreatePrimitive(PrimitiveType type) { return new GameObject(type.ToString()); }
    }

    public static class Time
    {
        public static float deltaTime { get { return 1f / 60f; } }
    }

    public static class SystemInfo
    {
        static bool s_Readback = true;
        public static bool supportsAsyncGPUReadback { get { return s_Readback; } }
        internal static void SetAsyncGPUReadback(bool supported) { s_Readback = supported; }
    }

    public enum TextureFormat
    {
        RGBA32 = 4,
    }

    public class TextAsset : Object
    {
        byte[] m_Bytes = new byte[0];
        public TextAsset() { }
        public TextAsset(byte[] content) { m_Bytes = content; }
        public byte[] bytes { get { return m_Bytes; } }
        public string text { get { return System.Text.Encoding.UTF8.GetString(m_Bytes); } }
    }

    public class Texture : Object
    {
        public int width { get; set; }
        public int height { get; set; }
    }

    public class Texture2D : Texture
    {
        public Texture2D(int width, int height, TextureFormat format, bool mipChain)
        {
            this.width = width;
            this.height = height;
        }

        Color32[] m_Pixels;
        public bool isReadable { get { return true; } }
        public void SetPixels32(Color32[] colors) { m_Pixels = (Color32[])colors.Clone(); }
        public Color32[] GetPixels32() { return m_Pixels != null ? (Color32[])m_Pixels.Clone() : new Color32[width * height]; }
        public void LoadRawTextureData(IntPtr data, int size) { }
        public void Apply(bool updateMipmaps) { }
    }

    public struct WebCamDevice
    {
        public string name { get { return "stand-in camera"; } }
        public bool isFrontFacing { get { return false; } }
    }

    public class WebCamTexture : Texture
    {
        public WebCamTexture(int requestedWidth, int requestedHeight, int requestedFPS) { }
        public WebCamTexture(string deviceName, int requestedWidth, int requestedHeight, int requestedFPS) { }
        public static WebCamDevice[] devices { get { return new WebCamDevice[0]; } }
        public bool didUpdateThisFrame { get { return false; } }
        public int videoRotationAngle { get { return 0; } }
        public bool videoVerticallyMirrored { get { return false; } }
        public void Play() { }
        public void Stop() { }
        public Color32[] GetPixels32(Color32[] colors) { return colors; }
    }

    public class Material : Object
    {
        public Material() { }
        public Material(Shader shader) { }
        public Texture mainTexture { get; set; }
    }

    public class Transform
    {
        public Vector3 position { get; set; }
        public Quaternion rotation { get; set; }
        public void SetParent(Transform parent, bool worldPositionStays) { }
        public void SetPositionAndRotation(Vector3 position, Quaternion rotation)
        {
            this.position = position;
            this.rotation = rotation;
        }
        public Vector3 localPosition { get; set; }
        public Quaternion localRotation { get; set; }
        public Vector3 localEulerAngles { get; set; }
        public Vector3 localScale { get; set; }
    }

    public class Component : Object
    {
        readonly Transform m_Transform = new Transform();
        public Transform transform { get { return m_Transform; } }
        public void GetComponentsInChildren<T>(bool includeInactive, System.Collections.Generic.List<T> results)
        {
            results.Clear();
        }
    }

    public class Renderer : Component
    {
        public Material material { get; set; }
        public bool enabled { get; set; }
    }

    public class Mesh : Object
    {
        public readonly System.Collections.Generic.List<string> blendShapeNames =
            new System.Collections.Generic.List<string>();
        public int blendShapeCount { get { return blendShapeNames.Count; } }
        public int GetBlendShapeIndex(string name) { return blendShapeNames.IndexOf(name); }
    }

    public class SkinnedMeshRenderer : Renderer
    {
        public Mesh sharedMesh { get; set; }
        public readonly System.Collections.Generic.Dictionary<int, float> weights =
            new System.Collections.Generic.Dictionary<int, float>();
        public void SetBlendShapeWeight(int index, float value) { weights[index] = value; }
        public float GetBlendShapeWeight(int index) { float w; return weights.TryGetValue(index, out w) ? w : 0f; }
    }

    public class Behaviour : Component
    {
        public bool enabled { get; set; }
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public class Camera : Behaviour
    {
        public static Camera main { get { return null; } }
        public float fieldOfView { get; set; }
        public CameraClearFlags clearFlags { get; set; }
        public Color backgroundColor { get; set; }
        public float nearClipPlane { get; set; }
        public float farClipPlane { get; set; }
    }

    public enum RuntimeInitializeLoadType
    {
        AfterSceneLoad = 0,
        BeforeSceneLoad = 1,
        AfterAssembliesLoaded = 2,
        BeforeSplashScreen = 3,
        SubsystemRegistration = 4,
    }

    [AttributeUsage(AttributeTargets.Method)]
    public sealed class RuntimeInitializeOnLoadMethodAttribute : Attribute
    {
        public RuntimeInitializeOnLoadMethodAttribute() { }
        public RuntimeInitializeOnLoadMethodAttribute(RuntimeInitializeLoadType loadType) { this.loadType = loadType; }
        public RuntimeInitializeLoadType loadType { get; private set; }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class HeaderAttribute : Attribute
    {
        public HeaderAttribute(string header) { }
    }

    [AttributeUsage(AttributeTargets.Class)]
    public sealed class DisallowMultipleComponentAttribute : Attribute
    {
    }

    [AttributeUsage(AttributeTargets.Class)]
    public sealed class AddComponentMenuAttribute : Attribute
    {
        public AddComponentMenuAttribute(string menuName) { }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class TooltipAttribute : Attribute
    {
        public TooltipAttribute(string tooltip) { }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class RangeAttribute : Attribute
    {
        public RangeAttribute(int min, int max) { }
        public RangeAttribute(float min, float max) { }
    }
}

namespace UnityEngine.Events
{
    public delegate void UnityAction();

    public class UnityEvent
    {
        event UnityAction m_Calls;
        public void AddListener(UnityAction call) { m_Calls += call; }
        public void RemoveListener(UnityAction call) { m_Calls -= call; }
        public void Invoke()
        {
            if (m_Calls != null) m_Calls();
        }
    }
}

#if UNITY_2018_1_OR_NEWER
namespace UnityEngine.Rendering
{
    public struct AsyncGPUReadbackRequest
    {
        public bool hasError { get { return true; } }
        public bool done { get { return true; } }
        public int width { get { return 0; } }
        public int height { get { return 0; } }
        public Unity.Collections.NativeArray<T> GetData<T>(int layer = 0) where T : struct
        {
            return new Unity.Collections.NativeArray<T>();
        }
    }

    public static class AsyncGPUReadback
    {
        public static AsyncGPUReadbackRequest Request(Texture src, int mipIndex, TextureFormat dstFormat,
                                                      Action<AsyncGPUReadbackRequest> callback)
        {
            return new AsyncGPUReadbackRequest();
        }
    }
}

namespace Unity.Collections
{
    public enum Allocator
    {
        Persistent = 4,
    }

    public struct NativeArray<T> : IDisposable where T : struct
    {
        internal IntPtr m_Buffer;
        int m_Length;

        public NativeArray(int length, Allocator allocator)
        {
            m_Length = length;
            m_Buffer = Marshal.AllocHGlobal(Math.Max(1, length * Marshal.SizeOf(typeof(T))));
        }

        public int Length { get { return m_Length; } }
        public bool IsCreated { get { return m_Buffer != IntPtr.Zero; } }

        public void CopyFrom(T[] array)
        {
            int bytes = m_Length * Marshal.SizeOf(typeof(T));
            GCHandle pin = GCHandle.Alloc(array, GCHandleType.Pinned);
            try
            {
                var staging = new byte[bytes];
                Marshal.Copy(pin.AddrOfPinnedObject(), staging, 0, bytes);
                Marshal.Copy(staging, 0, m_Buffer, bytes);
            }
            finally
            {
                pin.Free();
            }
        }

        public void Dispose()
        {
            if (m_Buffer != IntPtr.Zero) Marshal.FreeHGlobal(m_Buffer);
            m_Buffer = IntPtr.Zero;
        }
    }
}

namespace Unity.Collections.LowLevel.Unsafe
{
    public static class NativeArrayUnsafeUtility
    {
        public static unsafe void* GetUnsafeReadOnlyPtr<T>(this NativeArray<T> array) where T : struct
        {
            return array.m_Buffer.ToPointer();
        }
    }
}
#endif

#if UNITY_EDITOR
namespace UnityEditor
{
    public static class AssemblyReloadEvents
    {
        public delegate void AssemblyReloadCallback();

        public static event AssemblyReloadCallback beforeAssemblyReload;

        internal static void Raise()
        {
            if (beforeAssemblyReload != null) beforeAssemblyReload();
        }
    }

    public enum PlayModeStateChange
    {
        EnteredEditMode,
        ExitingEditMode,
        EnteredPlayMode,
        ExitingPlayMode,
    }

    public static class EditorApplication
    {
        public static event Action quitting;
        public static event Action<PlayModeStateChange> playModeStateChanged;

        internal static void Raise()
        {
            if (quitting != null) quitting();
        }

        internal static void RaisePlayMode(PlayModeStateChange change)
        {
            if (playModeStateChanged != null) playModeStateChanged(change);
        }
    }

    public static class AssetDatabase
    {
        public static string[] FindAssets(string filter) { return new string[0]; }
        public static string GUIDToAssetPath(string guid) { return string.Empty; }
        public static T LoadAssetAtPath<T>(string assetPath) where T : UnityEngine.Object { return null; }
    }
}
#endif
#endif

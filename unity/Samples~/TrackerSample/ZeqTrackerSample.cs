// Sample: everything with no setup. Add this one component to an empty
// GameObject of an empty scene and press Play: it builds the scene from code
// (a camera, the webcam picture behind the head, a ZeqFaceTracker, a hat on a
// ZeqFaceAnchor) and draws the 30 points and the expression coefficients as
// bars over the picture. The model files come
// from this script's default references (the package's Runtime/Models).

#if UNITY_2018_1_OR_NEWER
using UnityEngine;
using Zeq;

public class ZeqTrackerSample : MonoBehaviour
{
    [Tooltip("The tracker model: Runtime/Models/zeqTracker.bytes of the package (set by default).")]
    public TextAsset trackerModel;

    [Tooltip("The face detector: Runtime/Models/face.xml of the package (set by default).")]
    public TextAsset faceCascade;

    [Tooltip("The profile detector for turned faces: Runtime/Models/profile.xml of the package (set by default).")]
    public TextAsset profileCascade;

    [Tooltip("How far behind the head the picture is shown, in metres.")]
    public float pictureDistance = 5f;

    ZeqFaceTracker tracker;
    Camera view;
    Transform picture;
    Material pictureMaterial;
    string status = "";
    float[] expressions;
    int expressionCount;

    void Start()
    {
        view = Camera.main;
        if (view == null)
        {
            var cameraObject = new GameObject("Camera");
            view = cameraObject.AddComponent<Camera>();
        }
        view.transform.SetPositionAndRotation(Vector3.zero, Quaternion.identity);
        view.clearFlags = CameraClearFlags.SolidColor;
        view.backgroundColor = Color.black;
        view.nearClipPlane = 0.01f;
        view.farClipPlane = pictureDistance * 2f;

        // The tracker is configured while its object is inactive, so that it
        // starts (OnEnable) with the model already assigned.
        var trackerObject = new GameObject("Face Tracker");
        trackerObject.SetActive(false);
        tracker = trackerObject.AddComponent<ZeqFaceTracker>();
        tracker.trackerModel = trackerModel;
        tracker.faceCascade = faceCascade;
        tracker.profileCascade = profileCascade;
        tracker.FaceFound += t => status = "face found";
        tracker.FaceLost += t => status = "face lost";
        trackerObject.SetActive(true);

        // The camera picture on a quad far behind the head, as a child of the camera.
        GameObject quad = GameObject.CreatePrimitive(PrimitiveType.Quad);
        quad.name = "Camera Picture";
        picture = quad.transform;
        picture.SetParent(view.transform, false);
        pictureMaterial = new Material(Shader.Find("Unlit/Texture"));
        quad.GetComponent<Renderer>().material = pictureMaterial;

        // A hat: a flattened cylinder on the top of the head.
        var anchorObject = new GameObject("Head Anchor");
        var anchor = anchorObject.AddComponent<ZeqFaceAnchor>();
        anchor.tracker = tracker;
        anchor.viewCamera = view;
        anchor.headOffset = new Vector3(0f, 0.11f, 0.03f);
        GameObject hat = GameObject.CreatePrimitive(PrimitiveType.Cylinder);
        hat.name = "Hat";
        hat.transform.SetParent(anchorObject.transform, false);
        hat.transform.localScale = new Vector3(0.16f, 0.04f, 0.16f);

        expressions = new float[ZeqTracker.ExpressionNames.Count];
    }

    void LateUpdate()
    {
        if (tracker == null || tracker.DisplayTexture == null || tracker.FrameHeight <= 0) return;
        expressionCount = tracker.IsTracking ? ZeqTracker.GetExpressions(expressions) : 0;
        tracker.ApplyFieldOfView(view);
        pictureMaterial.mainTexture = tracker.DisplayTexture;

        // Fill the view's height at pictureDistance with the upright picture, shown
        // the way the tracker saw it: rows in order, turned, mirrored.
        float height = 2f * pictureDistance * Mathf.Tan(view.fieldOfView * 0.5f * Mathf.Deg2Rad);
        float width = height * tracker.FrameWidth / tracker.FrameHeight;
        bool sideways = ZeqOrientation.QuarterTurns(tracker.DisplayRotation) % 2 == 1;
        float sx = sideways ? height : width, sy = sideways ? width : height;
        // The quad is scaled before it is turned: a mirror of the upright picture
        // is, for a quarter turn, a flip of the stored picture's rows.
        if (tracker.DisplayRowsTopFirst ^ (sideways && tracker.DisplayMirrored)) sy = -sy;
        if (!sideways && tracker.DisplayMirrored) sx = -sx;
        picture.localPosition = new Vector3(0f, 0f, pictureDistance);
        picture.localRotation = Quaternion.Euler(0f, 0f, -(float)tracker.DisplayRotation);
        picture.localScale = new Vector3(sx, sy, 1f);
    }

    void OnGUI()
    {
        if (tracker == null) return;
        GUI.Label(new Rect(10, 10, 400, 20), tracker.State + (status.Length > 0 ? " (" + status + ")" : ""));
        if (!tracker.IsTracking) return;
        // The picture fills the screen's height, centred: one picture pixel is
        // Screen.height / FrameHeight screen pixels; GUI y is down like the points'.
        float scale = Screen.height / (float)tracker.FrameHeight;
        float left = Screen.width / 2f - tracker.FrameWidth * scale / 2f;
        for (int i = 0; i < tracker.PointCount; ++i)
        {
            Vector2 p = tracker.GetImagePoint(i);
            GUI.Box(new Rect(left + p.x * scale - 2, p.y * scale - 2, 4, 4), GUIContent.none);
        }
        // One bar per expression coefficient (0 to 1), and a button that takes the
        // current face as this person's neutral one.
        if (GUI.Button(new Rect(10, 34, 140, 22), "Neutral face")) ZeqTracker.CalibrateNeutral();
        for (int i = 0; i < expressionCount && i < ZeqTracker.ExpressionNames.Count; ++i)
        {
            float y = 62 + 16 * i;
            GUI.Label(new Rect(10, y, 140, 16), ZeqTracker.ExpressionNames[i]);
            GUI.Box(new Rect(150, y + 3, 1 + 150 * Mathf.Clamp01(expressions[i]), 10), GUIContent.none);
        }
    }
}
#endif

// Puts a Transform on the tracked head: a hat, a mask, a target to look at.
// The pose comes from a ZeqFaceTracker in its camera's space and is placed in
// the world through a chosen camera, optionally smoothed.

#if UNITY_2018_1_OR_NEWER
using System.Collections.Generic;
using UnityEngine;

namespace Zeq
{
    [AddComponentMenu("zeqtracker/Zeq Face Anchor")]
    public class ZeqFaceAnchor : MonoBehaviour
    {
        [Tooltip("The tracker to follow; the scene's first ZeqFaceTracker when empty.")]
        public ZeqFaceTracker tracker;

        [Tooltip("The camera the picture is seen through; Camera.main when empty.")]
        public Camera viewCamera;

        [Tooltip("Set the camera's field of view from the tracker's intrinsics, so the anchor lines up with the picture.")]
        public bool matchFieldOfView = true;

        [Tooltip("Offset in the head's own space (x to the picture's right, y up, z into the head), Unity units.")]
        public Vector3 headOffset = Vector3.zero;

        [Tooltip("Seconds for the anchor to close half the distance to the head; 0 follows at once.")]
        public float positionHalfLife = 0.03f;
        public float rotationHalfLife = 0.03f;

        [Tooltip("Hide the renderers below this object while no face is tracked.")]
        public bool hideWhenLost = true;

        readonly List<Renderer> m_Renderers = new List<Renderer>();
        bool m_Placed;
        bool m_Shown = true;

        void OnEnable()
        {
            m_Placed = false;
            if (tracker == null) tracker = FindObjectOfType<ZeqFaceTracker>();
        }

        void LateUpdate()
        {
            Camera cam = viewCamera != null ? viewCamera : Camera.main;
            bool tracked = tracker != null && cam != null && tracker.HasPose;
            if (hideWhenLost) ShowRenderers(tracked);
            if (!tracked)
            {
                m_Placed = false;  // the next face is met where it is, not slid to
                return;
            }
            if (matchFieldOfView) tracker.ApplyFieldOfView(cam);
            Transform view = cam.transform;
            Pose head = ZeqUnitySpace.CameraToWorld(view.position, view.rotation, tracker.HeadPose);
            Vector3 target = head.position + head.rotation * headOffset;
            if (!m_Placed)
            {
                transform.SetPositionAndRotation(target, head.rotation);
                m_Placed = true;
                return;
            }
            float dt = Time.deltaTime;
            transform.SetPositionAndRotation(
                Vector3.Lerp(transform.position, target, ZeqUnitySpace.SmoothingStep(positionHalfLife, dt)),
                Quaternion.Slerp(transform.rotation, head.rotation, ZeqUnitySpace.SmoothingStep(rotationHalfLife, dt)));
        }

        void ShowRenderers(bool show)
        {
            if (show == m_Shown) return;
            m_Shown = show;
            GetComponentsInChildren(true, m_Renderers);
            foreach (Renderer r in m_Renderers) r.enabled = show;
        }
    }
}
#endif

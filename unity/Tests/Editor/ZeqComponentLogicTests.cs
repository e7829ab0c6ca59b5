// Edit-mode tests of the rules behind ZeqFaceTracker and ZeqFaceAnchor, for
// Unity's Test Runner (Window > General > Test Runner, EditMode; list the
// package under "testables" in the project's manifest). They need neither a
// camera nor the native library.

using NUnit.Framework;
using UnityEngine;

namespace Zeq.Tests
{
    public class ZeqComponentLogicTests
    {
        [TestCase(CameraRotation.None, -1)]
        [TestCase(CameraRotation.Clockwise90, 0)]
        [TestCase(CameraRotation.Clockwise180, 1)]
        [TestCase(CameraRotation.Clockwise270, 2)]
        public void CameraRotationMapsOntoTheNativeCodes(CameraRotation rotation, int code)
        {
            Assert.AreEqual(code, ZeqOrientation.NativeCameraCode(rotation));
        }

        [TestCase(0, false, false, 1)]
        [TestCase(90, false, false, 1 | 2)]
        [TestCase(-90, false, false, 1 | 6)]
        [TestCase(180, true, false, 4)]
        [TestCase(270, true, true, 6 | 8)]
        public void WebcamSettingsBecomeUpdateFlags(int angle, bool verticallyMirrored, bool mirror, int flags)
        {
            Assert.AreEqual(flags, ZeqOrientation.WebCamFlags(angle, verticallyMirrored, mirror));
        }

        [Test]
        public void TheHeadMatrixKeepsTheModelOnTheSameSideOfTheCamera()
        {
            // OpenCV pose: no rotation, the head 20 units below the axis (y down), 400 ahead.
            var m = new float[16];
            m[0] = m[5] = m[10] = m[15] = 1f;
            m[12] = 5f;
            m[13] = 20f;
            m[14] = 400f;
            Matrix4x4 unity = ZeqUnitySpace.ToUnityMatrix(m);
            Vector4 t = unity.GetColumn(3);
            Assert.AreEqual(5f, t.x, 1e-6f);
            Assert.AreEqual(-20f, t.y, 1e-6f);  // below the axis, now with y up
            Assert.AreEqual(400f, t.z, 1e-6f);
            Pose pose = ZeqUnitySpace.ToPose(unity, 0.01f);
            Assert.AreEqual(-0.2f, pose.position.y, 1e-6f);
            Assert.AreEqual(1f, pose.rotation.w, 1e-6f);
        }

        [TestCase(1000f, 480, 26.9915f)]
        [TestCase(240f, 480, 90f)]
        public void FieldOfViewComesFromTheSameIntrinsics(float focal, int height, float degrees)
        {
            Assert.AreEqual(degrees, ZeqUnitySpace.VerticalFieldOfView(focal, height), 1e-3f);
        }

        [Test]
        public void FaceEventsFollowTheStates()
        {
            var machine = new ZeqFaceStateMachine();
            Assert.AreEqual(FaceChange.None, machine.Apply(TrackingState.Searching));
            Assert.AreEqual(FaceChange.Found | FaceChange.Updated, machine.Apply(TrackingState.Tracking));
            Assert.AreEqual(FaceChange.None, machine.Apply(TrackingState.Disabled));
            Assert.AreEqual(FaceChange.Updated, machine.Apply(TrackingState.Tracking));
            Assert.AreEqual(FaceChange.Lost, machine.Apply(TrackingState.Lost));
            Assert.IsFalse(machine.HasFace);
        }

        [TestCase(-50, TrackingState.Searching)]
        [TestCase(-41, TrackingState.NotInitialised)]
        [TestCase(-54, TrackingState.NoFaceDetector)]
        public void StatusCodesHaveNames(int status, TrackingState state)
        {
            Assert.AreEqual(state, ZeqTrackingStates.FromStatus(status));
        }
    }
}

// Drives an avatar's blendshapes from the tracked face's expression
// coefficients: a mesh whose blendshapes carry the coefficients' names
// (eyeBlinkLeft, jawOpen, ...) works with no setup; other names, or a gain per
// channel, go in the mapping list.

using System.Collections.Generic;
#if UNITY_5_3_OR_NEWER
using UnityEngine;

namespace Zeq
{
    public sealed class ZeqBlendshapeDriver : MonoBehaviour
    {
        [Tooltip("The mesh whose blendshapes follow the face.")]
        public SkinnedMeshRenderer target;

        [Tooltip("Drive every blendshape named like an expression coefficient.")]
        public bool mapByName = true;

        [Tooltip("Extra or renamed channels: expression name, blendshape name, gain.")]
        public List<ZeqBlendshapeChannel> mapping = new List<ZeqBlendshapeChannel>();

        [Tooltip("Blendshape weight for a coefficient of 1 (Unity's weights run 0 to 100).")]
        public float weightScale = 100f;

        ZeqBlendshapeMap m_map;
        float[] m_values;
        System.Action<int, float> m_setWeight;

        void OnEnable() { Rebuild(); }

        /// <summary>Reads the mesh's blendshape names again; call after changing
        /// target or mapping at run time.</summary>
        public void Rebuild()
        {
            IReadOnlyList<string> names = ZeqTracker.ExpressionNames;
            m_values = new float[names.Count];
            Mesh mesh = target != null ? target.sharedMesh : null;
            m_map = new ZeqBlendshapeMap(names, mesh != null ? (System.Func<string, int>)mesh.GetBlendShapeIndex : null,
                                         mapByName, mapping);
            m_setWeight = (index, weight) => target.SetBlendShapeWeight(index, weight);
        }

        void LateUpdate()
        {
            if (m_map == null || target == null) return;
            int count = ZeqTracker.GetExpressions(m_values);
            if (count > 0) m_map.Apply(m_values, count, weightScale, m_setWeight);
        }
    }
}
#endif

// Which expression coefficient drives which blendshape of a mesh, and with what
// gain: built once when the mesh is set, applied every frame without garbage.

using System;
using System.Collections.Generic;

namespace Zeq
{
    /// <summary>One user-defined channel: the expression (by name) that drives a
    /// blendshape (by name), scaled by a gain.</summary>
    [Serializable]
    public class ZeqBlendshapeChannel
    {
        public string expression = string.Empty;
        public string blendShape = string.Empty;
        public float gain = 1f;
    }

    public sealed class ZeqBlendshapeMap
    {
        public struct Binding
        {
            public int Expression;  // index into the coefficients
            public int BlendShape;  // the mesh's blendshape index
            public float Gain;
        }

        readonly Binding[] m_bindings;

        public IReadOnlyList<Binding> Bindings { get { return m_bindings; } }

        /// <summary>Every expression drives the blendshape of the same name (when
        /// byName and the mesh has one, gain 1), then each channel drives its named
        /// blendshape, replacing a by-name binding of the same blendshape. Unknown
        /// names are skipped. blendShapeIndex returns -1 for a missing name.</summary>
        public ZeqBlendshapeMap(IReadOnlyList<string> expressionNames, Func<string, int> blendShapeIndex, bool byName,
                                IList<ZeqBlendshapeChannel> channels)
        {
            var bindings = new List<Binding>();
            var byShape = new Dictionary<int, int>();
            Action<int, int, float> bind = (expression, shape, gain) =>
            {
                int at;
                var b = new Binding { Expression = expression, BlendShape = shape, Gain = gain };
                if (byShape.TryGetValue(shape, out at))
                {
                    bindings[at] = b;
                }
                else
                {
                    byShape[shape] = bindings.Count;
                    bindings.Add(b);
                }
            };
            if (expressionNames != null && blendShapeIndex != null)
            {
                if (byName)
                {
                    for (int i = 0; i < expressionNames.Count; ++i)
                    {
                        int shape = blendShapeIndex(expressionNames[i]);
                        if (shape >= 0) bind(i, shape, 1f);
                    }
                }
                if (channels != null)
                {
                    foreach (ZeqBlendshapeChannel c in channels)
                    {
                        if (c == null) continue;
                        int expression = IndexOf(expressionNames, c.expression);
                        int shape = string.IsNullOrEmpty(c.blendShape) ? -1 : blendShapeIndex(c.blendShape);
                        if (expression >= 0 && shape >= 0 && !float.IsNaN(c.gain) && !float.IsInfinity(c.gain))
                            bind(expression, shape, c.gain);
                    }
                }
            }
            m_bindings = bindings.ToArray();
        }

        static int IndexOf(IReadOnlyList<string> names, string name)
        {
            for (int i = 0; i < names.Count; ++i)
                if (string.Equals(names[i], name, StringComparison.Ordinal)) return i;
            return -1;
        }

        /// <summary>Sets every bound blendshape to its coefficient times its gain,
        /// clamped to 0..1 and scaled to weightScale (Unity's weights run 0..100).
        /// Coefficients beyond count are left alone.</summary>
        public void Apply(float[] values, int count, float weightScale, Action<int, float> setWeight)
        {
            if (values == null || setWeight == null) return;
            for (int i = 0; i < m_bindings.Length; ++i)
            {
                Binding b = m_bindings[i];
                if (b.Expression >= count || b.Expression >= values.Length) continue;
                float w = values[b.Expression] * b.Gain;
                w = w < 0f ? 0f : (w > 1f ? 1f : w);
                setWeight(b.BlendShape, w * weightScale);
            }
        }
    }
}

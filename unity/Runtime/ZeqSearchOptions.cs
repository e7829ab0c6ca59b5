using System;

namespace Zeq
{
    /// <summary>What the face search looks for besides upright frontal faces
    /// (ZeqTracker.SetSearch). The values are the native library's option bits.</summary>
    [Flags]
    public enum ZeqSearchOptions
    {
        /// <summary>Upright frontal faces only.</summary>
        None = 0,
        /// <summary>Faces tilted in the image by up to about 30 degrees.</summary>
        Rolled = 1,
        /// <summary>Faces turned towards a profile (needs the profile cascade).</summary>
        Turned = 2,
    }
}

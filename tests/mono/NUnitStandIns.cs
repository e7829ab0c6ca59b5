// The part of NUnit that the package's edit-mode tests use, so that they
// compile and run under plain Mono (Unity's Test Runner brings the real one).

using System;

namespace NUnit.Framework
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class TestAttribute : Attribute
    {
    }

    [AttributeUsage(AttributeTargets.Method, AllowMultiple = true)]
    public sealed class TestCaseAttribute : Attribute
    {
        public TestCaseAttribute(params object[] arguments) { Arguments = arguments; }
        public object[] Arguments { get; private set; }
    }

    public sealed class AssertionException : Exception
    {
        public AssertionException(string message) : base(message) { }
    }

    public static class Assert
    {
        public static void AreEqual(object expected, object actual)
        {
            if (!Equals(expected, actual)) throw new AssertionException("expected " + expected + ", got " + actual);
        }

        public static void AreEqual(float expected, float actual, float delta)
        {
            if (!(Math.Abs(expected - actual) <= delta))
                throw new AssertionException("expected " + expected + " +- " + delta + ", got " + actual);
        }

        public static void IsTrue(bool condition)
        {
            if (!condition) throw new AssertionException("expected true");
        }

        public static void IsFalse(bool condition)
        {
            if (condition) throw new AssertionException("expected false");
        }
    }
}

// Runs the package's edit-mode tests (unity/Tests/Editor) under Mono: every
// [Test] once and every [TestCase] with its arguments, as Unity's Test Runner
// would, and closes with the usual "N passed, N failed" line.

using System;
using System.Reflection;
using NUnit.Framework;

static class PackageTestRunner
{
    static int Main()
    {
        int passed = 0, failed = 0;
        foreach (Type type in typeof(PackageTestRunner).Assembly.GetTypes())
        {
            if (type.Namespace != "Zeq.Tests") continue;
            foreach (MethodInfo method in type.GetMethods(BindingFlags.Public | BindingFlags.Instance))
            {
                var cases = new System.Collections.Generic.List<object[]>();
                if (method.GetCustomAttributes(typeof(TestAttribute), false).Length > 0) cases.Add(new object[0]);
                foreach (TestCaseAttribute c in method.GetCustomAttributes(typeof(TestCaseAttribute), false))
                    cases.Add(c.Arguments);
                foreach (object[] arguments in cases)
                {
                    string name = type.Name + "." + method.Name + "(" + string.Join(", ", Array.ConvertAll(arguments, a => "" + a)) + ")";
                    try
                    {
                        ParameterInfo[] parameters = method.GetParameters();
                        var converted = new object[arguments.Length];
                        for (int i = 0; i < arguments.Length; ++i)
                            converted[i] = parameters[i].ParameterType.IsEnum
                                               ? Enum.ToObject(parameters[i].ParameterType, arguments[i])
                                               : Convert.ChangeType(arguments[i], parameters[i].ParameterType);
                        method.Invoke(Activator.CreateInstance(type), converted);
                        ++passed;
                    }
                    catch (Exception e)
                    {
                        Exception cause = e is TargetInvocationException && e.InnerException != null ? e.InnerException : e;
                        Console.Error.WriteLine("FAILED " + name + ": " + cause.Message);
                        ++failed;
                    }
                }
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}

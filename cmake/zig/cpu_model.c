/* The processor description that __builtin_cpu_supports reads (compiler-rt's
 * __cpu_model). Zig's compiler runtime has none, so x86_64 macOS libraries
 * get this one from ld64-link. Only the features the compiler tests before
 * choosing between plain and AVX2 code are filled in; their bit numbers are
 * the compiler's (ProcessorFeatures in compiler-rt's cpu_model.c). */
#include <cpuid.h>

enum { kSse41 = 7, kSse42 = 8, kAvx = 9, kAvx2 = 10, kFma = 14 };

struct ProcessorModel {
  unsigned int vendor, type, subtype;
  unsigned int features[1];
};
__attribute__((visibility("hidden"))) struct ProcessorModel __cpu_model;
__attribute__((visibility("hidden"))) unsigned int __cpu_features2[3];

static unsigned long long xcr0(void) {
  unsigned int lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((unsigned long long)hi << 32) | lo;
}

__attribute__((constructor(101))) static void zeq_init_cpu_model(void) {
  unsigned int a, b, c, d, f = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return;
  if (c & bit_SSE4_1) f |= 1u << kSse41;
  if (c & bit_SSE4_2) f |= 1u << kSse42;
  /* AVX needs the operating system to save the YMM registers. */
  const int avxState = (c & bit_OSXSAVE) && (xcr0() & 6) == 6;
  if (avxState && (c & bit_AVX)) f |= 1u << kAvx;
  if (avxState && (c & bit_FMA)) f |= 1u << kFma;
  if (avxState && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2)) f |= 1u << kAvx2;
  __cpu_model.features[0] = f;
}

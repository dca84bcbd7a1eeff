#include "engines/speech/ops/processor_features.h"

#include <cpuid.h>

#include <cstdint>

namespace engines::speech {

namespace {

struct Registers {
    unsigned int a = 0, b = 0, c = 0, d = 0;
};

Registers cpuid(unsigned int leaf, unsigned int subleaf) {
    Registers r;
    if (__get_cpuid_count(leaf, subleaf, &r.a, &r.b, &r.c, &r.d) == 0) {
        return {};
    }
    return r;
}

// The state components the operating system saves (XCR0), 0 without OSXSAVE.
std::uint64_t savedState(const Registers& leaf1) {
    if ((leaf1.c & bit_OSXSAVE) == 0) {
        return 0;
    }
    unsigned int low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

ProcessorFeatures detect() {
    const Registers leaf1 = cpuid(1, 0);
    const Registers leaf7 = cpuid(7, 0);
    const Registers leaf7s1 = cpuid(7, 1);
    const std::uint64_t state = savedState(leaf1);
    // XMM and YMM (bits 1, 2); opmask, the upper halves of ZMM0-15 and ZMM16-31 (5, 6, 7).
    const bool ymmSaved = (state & 0x06) == 0x06;
    const bool zmmSaved = (state & 0xe6) == 0xe6;

    ProcessorFeatures f;
    f.avx2 = ymmSaved && (leaf1.c & bit_FMA) != 0 && (leaf1.c & bit_F16C) != 0 &&
             (leaf7.b & bit_AVX2) != 0;
    f.avx512 = f.avx2 && zmmSaved && (leaf7.b & bit_AVX512F) != 0 &&
               (leaf7.b & bit_AVX512BW) != 0 && (leaf7.b & bit_AVX512DQ) != 0 &&
               (leaf7.b & bit_AVX512VL) != 0;
    f.avxVnni = f.avx2 && (leaf7s1.a & bit_AVXVNNI) != 0;
    f.avx512Vnni = f.avx512 && (leaf7.c & bit_AVX512VNNI) != 0;
    return f;
}

}  // namespace

const ProcessorFeatures& processorFeatures() {
    static const ProcessorFeatures features = detect();
    return features;
}

}  // namespace engines::speech

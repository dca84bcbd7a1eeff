// What this processor offers the kernels, read with cpuid and, for the vector registers'
// state, xgetbv: an instruction set counts only when the operating system also saves the
// registers it uses across task switches.
#pragma once

namespace engines::speech {

struct ProcessorFeatures {
    bool avx2 = false;        // AVX2, FMA and F16C, with the YMM state saved
    bool avx512 = false;      // AVX-512 F, BW, DQ and VL, with the ZMM and mask state saved
    bool avxVnni = false;     // AVX-VNNI (vpdpbusd on YMM registers), with AVX2
    bool avx512Vnni = false;  // AVX512-VNNI, with AVX-512
};

// This processor's features, read once.
const ProcessorFeatures& processorFeatures();

}  // namespace engines::speech

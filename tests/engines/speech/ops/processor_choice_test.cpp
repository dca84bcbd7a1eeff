// Which OpenBLAS kernels the recogniser asks for, as a function of the processor's
// features and the user's environment; and the features read with cpuid against the
// compiler's own reading of the same bits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engines/speech/ops/openblas_library.h"
#include "engines/speech/ops/processor_features.h"

namespace {

using namespace engines::speech;

TEST(ProcessorChoice, OpenBlasGetsItsAvx512KernelsOnlyWhereUsableAndUnchosen) {
    const ProcessorFeatures none{};
    const ProcessorFeatures avx2{.avx2 = true};
    const ProcessorFeatures avx2Vnni{.avx2 = true, .avxVnni = true};
    const ProcessorFeatures avx512{.avx2 = true, .avx512 = true};
    const ProcessorFeatures all{.avx2 = true, .avx512 = true, .avxVnni = true, .avx512Vnni = true};
    struct Case {
        const char* name;
        ProcessorFeatures features;
        const char* user;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain processor", none, nullptr, std::nullopt},
        {"AVX2 only", avx2, nullptr, std::nullopt},
        {"AVX-VNNI without AVX-512", avx2Vnni, nullptr, std::nullopt},
        {"AVX-512", avx512, nullptr, "SkylakeX"},
        {"AVX-512 and VNNI", all, nullptr, "SkylakeX"},
        {"user's choice wins", all, "Haswell", std::nullopt},
        {"user's empty choice wins", all, "", std::nullopt},
        {"user's choice on a plain processor", none, "Prescott", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openBlasCoreType(c.features, c.user), c.expected) << c.name;
    }
}

TEST(ProcessorChoice, FeaturesAgreeWithTheCompilersReading) {
    const ProcessorFeatures& f = processorFeatures();
    // The operating system may withhold a state the processor has, never the reverse.
    if (f.avx2) {
        EXPECT_TRUE(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    }
    if (f.avx512) {
        EXPECT_TRUE(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
    }
    if (f.avx512Vnni) {
        EXPECT_TRUE(f.avx512 && __builtin_cpu_supports("avx512vnni"));
    }
    if (f.avxVnni) {
        EXPECT_TRUE(f.avx2);
    }
    // The compiler's reading asks the system which states it saves too: both agree.
    EXPECT_EQ(f.avx512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl"));
    EXPECT_EQ(f.avx512Vnni, f.avx512 && __builtin_cpu_supports("avx512vnni"));
}

}  // namespace

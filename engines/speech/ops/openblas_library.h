// OpenBLAS, loaded when the recogniser first needs it instead of with the program. Loaded
// with the program, its initialiser starts a thread per processor before main can say
// otherwise, each taking a 128 MB buffer of address space at once (1.8 GB on a machine of
// 15 processors) for threads the kernels never use, and it fails, writing to standard
// error, where address space is limited. Loaded here, with OPENBLAS_NUM_THREADS set to 1,
// it starts none.
//
// The OpenBLAS functions the kernels call (cblas_sgemm, cblas_sgemv,
// openblas_set_num_threads, as <cblas.h> declares them) are defined by this part and
// forward to the loaded library; a kernel that calls another one adds it here.
#pragma once

#include <optional>
#include <string>

#include "engines/speech/ops/processor_features.h"

namespace engines::speech {

// The kernels OpenBLAS is to load with (its OPENBLAS_CORETYPE): its SkylakeX ones where
// AVX-512 is usable, since its own choice on processors newer than it knows is the AVX2
// one; none (OpenBLAS chooses) otherwise, or when the user set OPENBLAS_CORETYPE
// (`userCoreType` not null): the user's choice wins.
std::optional<std::string> openBlasCoreType(const ProcessorFeatures& features,
                                            const char* userCoreType);

// Puts openBlasCoreType() for this processor and environment into the environment, which
// OpenBLAS reads as it loads. To be called while the process has one thread (setenv is
// not safe beside threads that may read the environment), before loadOpenBlas().
void chooseOpenBlasKernels();

// Loads the library once; false when it cannot be loaded (not installed, or no memory for
// it). A forwarded function called without the library loaded loads it, and ends the
// process if it cannot.
bool loadOpenBlas();

}  // namespace engines::speech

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

namespace engines::speech {

// Loads the library once; false when it cannot be loaded (not installed, or no memory for
// it). A forwarded function called without the library loaded loads it, and ends the
// process if it cannot.
bool loadOpenBlas();

}  // namespace engines::speech

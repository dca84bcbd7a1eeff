#include "engines/speech/ops/openblas_library.h"

#include <cblas.h>
#include <dlfcn.h>

#include <cstdlib>

namespace engines::speech {

namespace {

struct OpenBlasFunctions {
    decltype(&::cblas_sgemm) sgemm = nullptr;
    decltype(&::cblas_sgemv) sgemv = nullptr;
    decltype(&::openblas_set_num_threads) setThreads = nullptr;

    bool loaded() const { return sgemm != nullptr && sgemv != nullptr && setThreads != nullptr; }
};

OpenBlasFunctions load() {
    // Read by the library's initialiser as it loads; no other code reads the environment
    // while the recogniser loads its model.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    void* library = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return {};
    }
    // The library stays loaded until the process ends.
    OpenBlasFunctions functions;
    functions.sgemm = reinterpret_cast<decltype(&::cblas_sgemm)>(::dlsym(library, "cblas_sgemm"));
    functions.sgemv = reinterpret_cast<decltype(&::cblas_sgemv)>(::dlsym(library, "cblas_sgemv"));
    functions.setThreads = reinterpret_cast<decltype(&::openblas_set_num_threads)>(
        ::dlsym(library, "openblas_set_num_threads"));
    return functions;
}

// Loaded once for the process, then only read.
const OpenBlasFunctions& functions() {
    static const OpenBlasFunctions loaded = load();
    return loaded;
}

const OpenBlasFunctions& loadedFunctions() {
    const OpenBlasFunctions& loaded = functions();
    if (!loaded.loaded()) {
        std::abort();  // a kernel ran although loadOpenBlas() failed
    }
    return loaded;
}

}  // namespace

std::optional<std::string> openBlasCoreType(const ProcessorFeatures& features,
                                            const char* userCoreType) {
    if (userCoreType != nullptr || !features.avx512) {
        return std::nullopt;
    }
    return "SkylakeX";
}

void chooseOpenBlasKernels() {
    if (const auto coreType =
            openBlasCoreType(processorFeatures(), std::getenv("OPENBLAS_CORETYPE"))) {
        ::setenv("OPENBLAS_CORETYPE", coreType->c_str(), 0);
    }
}

bool loadOpenBlas() {
    return functions().loaded();
}

}  // namespace engines::speech

extern "C" {

void cblas_sgemm(OPENBLAS_CONST enum CBLAS_ORDER order, OPENBLAS_CONST enum CBLAS_TRANSPOSE a,
                 OPENBLAS_CONST enum CBLAS_TRANSPOSE b, OPENBLAS_CONST blasint m,
                 OPENBLAS_CONST blasint n, OPENBLAS_CONST blasint k, OPENBLAS_CONST float alpha,
                 OPENBLAS_CONST float* matrixA, OPENBLAS_CONST blasint lda,
                 OPENBLAS_CONST float* matrixB, OPENBLAS_CONST blasint ldb,
                 OPENBLAS_CONST float beta, float* matrixC, OPENBLAS_CONST blasint ldc) {
    engines::speech::loadedFunctions().sgemm(order, a, b, m, n, k, alpha, matrixA, lda, matrixB,
                                             ldb, beta, matrixC, ldc);
}

void cblas_sgemv(OPENBLAS_CONST enum CBLAS_ORDER order, OPENBLAS_CONST enum CBLAS_TRANSPOSE trans,
                 OPENBLAS_CONST blasint m, OPENBLAS_CONST blasint n, OPENBLAS_CONST float alpha,
                 OPENBLAS_CONST float* matrix, OPENBLAS_CONST blasint lda, OPENBLAS_CONST float* x,
                 OPENBLAS_CONST blasint incx, OPENBLAS_CONST float beta, float* y,
                 OPENBLAS_CONST blasint incy) {
    engines::speech::loadedFunctions().sgemv(order, trans, m, n, alpha, matrix, lda, x, incx, beta,
                                             y, incy);
}

void openblas_set_num_threads(int threads) {
    engines::speech::loadedFunctions().setThreads(threads);
}

}  // extern "C"

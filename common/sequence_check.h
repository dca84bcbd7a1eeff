// Checks that code which owns its fields by thread or queue (rather than by a lock) runs
// where it should: CHECK_SEQUENCE(queue.isCurrent()) at the top of a function that only
// that queue may run. The checks are on in the sanitizer and thread-checking builds
// (TOOLS_SEQUENCE_CHECKS) and cost nothing in release builds, where they compile to
// nothing but still have to name real code.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace common {

[[noreturn]] inline void sequenceCheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: not on its sequence: %s\n", file, line, condition);
    std::abort();
}

}  // namespace common

#if defined(TOOLS_SEQUENCE_CHECKS)
#define CHECK_SEQUENCE(condition)       \
    ((condition) ? static_cast<void>(0) \
                 : common::sequenceCheckFailed(#condition, __FILE__, __LINE__))
#else
#define CHECK_SEQUENCE(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

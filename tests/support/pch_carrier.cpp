// The program that GoogleTest's precompiled header is built for; the test programs reuse
// that header (tests/CMakeLists.txt). It is never run.
#include <gtest/gtest.h>

int main() {
    return 0;
}

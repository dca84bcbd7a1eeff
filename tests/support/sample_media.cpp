#include "tests/support/sample_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

std::string missingMediaMessage() {
    return std::string("the shared sample media is not in ") + TOOLS_FIXTURES_DIR +
           " (it belongs in ../shared/fixtures beside the project root; see the README, "
           "\"Sample media\"): skipped";
}

// Suites whose SetUpTestSuite() asked for the absent media.
std::set<std::string>& suitesWithoutMedia() {
    static std::set<std::string> suites;
    return suites;
}

// Skips each test of a suite whose set-up found no media, before the test is run.
class SkipSuitesWithoutMedia final : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo& test) override {
        if (suitesWithoutMedia().count(test.test_suite_name()) != 0) {
            [] { GTEST_SKIP() << missingMediaMessage(); }();
        }
    }
};

// Registered in every test program that can ask for sample media.
const bool listenerRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<SkipSuitesWithoutMedia>().release());
    return true;
}();

// Ends the running test body, set-up or suite set-up after its result has been recorded;
// Google Test takes this exception as "already reported".
[[noreturn]] void stopHere(testing::TestPartResult::Type type, const std::string& message) {
    throw testing::AssertionException(
        testing::TestPartResult(type, __FILE__, __LINE__, message.c_str()));
}

}  // namespace

bool sampleMediaPresent() {
    std::error_code ec;
    return std::filesystem::is_directory(TOOLS_FIXTURES_DIR, ec);
}

std::string fixturePath(const std::string& relative) {
    const std::string path = std::string(TOOLS_FIXTURES_DIR) + "/" + relative;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        return path;
    }
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.current_test_info() == nullptr && unit.current_test_suite() == nullptr) {
        // Outside a test (a benchmark): no test to skip.
        throw std::runtime_error(sampleMediaPresent() ? "sample media file missing: " + path
                                                      : missingMediaMessage());
    }
    if (!sampleMediaPresent()) {
        const std::string message = missingMediaMessage();
        if (unit.current_test_info() == nullptr) {
            suitesWithoutMedia().insert(unit.current_test_suite()->name());
        }
        [&] { GTEST_SKIP() << message; }();
        stopHere(testing::TestPartResult::kSkip, message);
    }
    const std::string message = "sample media file missing: " + path;
    ADD_FAILURE() << message;
    stopHere(testing::TestPartResult::kFatalFailure, message);
}

}  // namespace test_support

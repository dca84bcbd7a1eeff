// Asks for sample media in a test body and in a suite's set-up. Built twice: against a
// media folder that is absent, and against one that lacks the files asked for.
#include <gtest/gtest.h>

#include "tests/support/sample_media.h"

namespace {

TEST(MediaInBody, AsksForAPhoto) {
    test_support::fixturePath("faces/portrait.jpg");
    FAIL() << "went on past the missing media";
}

class MediaInSuiteSetUp : public testing::Test {
  protected:
    static void SetUpTestSuite() { test_support::fixturePath("speech/"); }
};

TEST_F(MediaInSuiteSetUp, First) {
    FAIL() << "ran without its media";
}

TEST_F(MediaInSuiteSetUp, Second) {
    FAIL() << "ran without its media";
}

TEST(WithoutMedia, RunsAsUsual) {
    SUCCEED();
}

}  // namespace

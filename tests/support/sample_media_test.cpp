// What a test that needs the shared sample media does without it: it is skipped with a
// message saying where the media was looked for, and a missing file in a media folder that
// is there fails the test, naming the file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SampleMedia, AbsentFolderSkipsTheTestsThatAskForIt) {
    const auto r = test_support::run({PROBE_WITHOUT_MEDIA});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "[  SKIPPED ] 3 tests")) << r.out;
    EXPECT_TRUE(contains(r.out, "[  PASSED  ] 1 test.")) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "the shared sample media is not in /nonexistent/shared/fixtures "
                         "(it belongs in ../shared/fixtures beside the project root"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "went on past")) << r.out;
    EXPECT_FALSE(contains(r.out, "ran without its media")) << r.out;
}

TEST(SampleMedia, MissingFileInAPresentFolderFailsNamingIt) {
    const auto r = test_support::run({PROBE_WITH_INCOMPLETE_MEDIA});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(
        r.out, "sample media file missing: " INCOMPLETE_MEDIA_FOLDER "/faces/portrait.jpg"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "sample media file missing: " INCOMPLETE_MEDIA_FOLDER "/speech/"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "[  FAILED  ] MediaInBody.AsksForAPhoto")) << r.out;
    EXPECT_FALSE(contains(r.out, "went on past")) << r.out;
    EXPECT_FALSE(contains(r.out, "ran without its media")) << r.out;
}

}  // namespace

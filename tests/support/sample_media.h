// The shared sample media (photos and recordings) that end-to-end tests read. It lives
// outside the repository, in ../shared/fixtures beside the project root.
//
// A test that asks for a file of it through fixturePath() when the folder is absent is
// skipped, saying where the media was looked for; asked for from a suite's
// SetUpTestSuite(), every test of that suite is skipped. When the folder is there but the
// file is not, the test fails at once, naming the file, instead of later on a missing file.
#pragma once

#include <string>

namespace test_support {

// Path of a file (or, ending in "/", a folder) under the shared sample media.
std::string fixturePath(const std::string& relative);

// Whether the sample media folder is there at all.
bool sampleMediaPresent();

}  // namespace test_support

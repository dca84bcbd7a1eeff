// A folder of clips made with the ffmpeg command line for one test suite, removed with it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace person_segmentation_test {

class ScratchVideos {
  public:
    // Makes <temporary folder>/<prefix>-<process id>.
    explicit ScratchVideos(const std::string& prefix)
        : folder_(std::filesystem::temp_directory_path() /
                  (prefix + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder_);
    }
    ~ScratchVideos() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScratchVideos(const ScratchVideos&) = delete;
    ScratchVideos& operator=(const ScratchVideos&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Makes `name` with `ffmpeg -y <arguments> <its path>`; fails the current test when
    // ffmpeg fails.
    void make(const std::string& arguments, const std::string& name) const {
        const std::string command =
            "ffmpeg -nostdin -v error -y " + arguments + " '" + path(name) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

  private:
    const std::filesystem::path folder_;
};

}  // namespace person_segmentation_test

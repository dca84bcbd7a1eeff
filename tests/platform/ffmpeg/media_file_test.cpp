// Opening local media files: regular files only, paths never URLs, text never media,
// and the same rules for the files a playlist names.
#include "platform/ffmpeg/media_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform/ffmpeg/media_files.h"
#include "tests/support/special_files.h"

namespace {

using platform::ffmpeg::openMediaFile;

TEST(MediaFile, OpensARegularFileAndProbesItsStreams) {
    const std::string path = platform_ffmpeg_test::writeFile(
        "tone.wav", platform_ffmpeg_test::wavBytes(1, 16, 16000, 3200));
    const auto opened = openMediaFile(path);
    ASSERT_TRUE(opened.file) << opened.error;
    ASSERT_EQ(opened.file->format().nb_streams, 1u);
    EXPECT_EQ(opened.file->format().streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(opened.file->sizeBytes(), 44 + 3200);
}

TEST(MediaFile, RefusesWhatIsNotARegularFileAtOnce) {
    // Were the FIFO opened, the test would wait here for a writer that never comes.
    for (const auto& [what, path] :
         test_support::specialFiles(platform_ffmpeg_test::scratchFolder())) {
        const auto opened = openMediaFile(path);
        EXPECT_FALSE(opened.file) << what;
        EXPECT_EQ(opened.error, what == "Folder" ? AVERROR(EISDIR) : AVERROR(EINVAL)) << what;
    }
    EXPECT_EQ(openMediaFile(platform_ffmpeg_test::scratchFolder() + "/missing.wav").error,
              AVERROR(ENOENT));
    EXPECT_EQ(openMediaFile("").error, AVERROR(ENOENT));
}

TEST(MediaFile, APathIsNeverAUrl) {
    const std::string folder = platform_ffmpeg_test::scratchFolder();
    platform_ffmpeg_test::writeFile("pipe:0", platform_ffmpeg_test::wavBytes(1, 16, 16000, 320));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const auto pipeName = openMediaFile("pipe:0");  // the file of that name, not standard input
    const auto webName = openMediaFile("http://127.0.0.1:9/clip.wav");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(pipeName.file) << pipeName.error;
    EXPECT_EQ(webName.error, AVERROR(ENOENT));
}

TEST(MediaFile, TextIsNotMedia) {
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    // FFmpeg would show this as an "ANSI art" video.
    EXPECT_EQ(openMediaFile(platform_ffmpeg_test::writeFile("notes.txt", lines)).error,
              AVERROR_INVALIDDATA);
}

TEST(MediaFile, FilesThatAPlaylistNamesFollowTheSameRules) {
    const std::string segment = platform_ffmpeg_test::clip(
        "segment.ts", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-f", "mpegts"});
    const std::string fifo =
        test_support::specialFiles(platform_ffmpeg_test::scratchFolder()).front().path;
    int lists = 0;
    const auto playlist = [&lists](const std::string& entry) {
        return platform_ffmpeg_test::writeFile(
            "list" + std::to_string(++lists) + ".m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + entry + "\n#EXT-X-ENDLIST\n");
    };
    struct Case {
        std::string what;
        std::string playlist;
        bool opens;
    };
    const Case cases[] = {
        {"a segment that is a regular file", playlist(std::filesystem::path(segment).filename()),
         true},
        {"a FIFO, which would wait for a writer", playlist(std::filesystem::path(fifo).filename()),
         false},
        {"another protocol", playlist("http://127.0.0.1:9/segment.ts"), false},
        // The concat demuxer opens its entries by itself, which FFmpeg may not do.
        {"a concat list",
         platform_ffmpeg_test::writeFile(
             "list.ffconcat", "ffconcat version 1.0\nfile '" +
                                  std::filesystem::path(segment).filename().string() + "'\n"),
         false},
    };
    for (const Case& c : cases) {
        const auto opened = openMediaFile(c.playlist);
        EXPECT_EQ(static_cast<bool>(opened.file), c.opens) << c.what << ": " << opened.error;
    }
}

}  // namespace

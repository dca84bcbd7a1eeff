// Opening local media files: regular files only, paths never URLs, text never media,
// and the same rules for the files a playlist names.
#include "platform/ffmpeg/media_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/ffmpeg/handles.h"
#include "tests/platform/ffmpeg/media_files.h"
#include "tests/support/non_regular_files.h"

namespace {

using platform::ffmpeg::failureOf;
using platform::ffmpeg::openMediaFile;

TEST(MediaFile, OpensARegularFileAndProbesItsStreams) {
    const std::string path = platform_ffmpeg_test::writeFile(
        "tone.wav", platform_ffmpeg_test::wavBytes(1, 16, 16000, 3200));
    const auto opened = openMediaFile(path);
    ASSERT_TRUE(opened) << opened.failure();
    const platform::ffmpeg::MediaFile& file = **opened;
    ASSERT_EQ(file.format().nb_streams, 1u);
    EXPECT_EQ(file.format().streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(file.sizeBytes(), 44 + 3200);
}

TEST(MediaFile, RefusesWhatIsNotARegularFileAtOnce) {
    // Were the FIFO opened, the test would wait here for a writer that never comes.
    for (const auto& [what, path] :
         test_support::nonRegularFiles(platform_ffmpeg_test::scratchFolder())) {
        const auto opened = openMediaFile(path);
        ASSERT_FALSE(opened) << what;
        EXPECT_EQ(opened.failure(), failureOf(what == "Folder" ? AVERROR(EISDIR) : AVERROR(EINVAL)))
            << what;
    }
    const auto missing = openMediaFile(platform_ffmpeg_test::scratchFolder() + "/missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure(), failureOf(AVERROR(ENOENT)));
    const auto unnamed = openMediaFile("");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.failure(), failureOf(AVERROR(ENOENT)));
}

TEST(MediaFile, APathIsNeverAUrl) {
    const std::string folder = platform_ffmpeg_test::scratchFolder();
    platform_ffmpeg_test::writeFile("pipe:0", platform_ffmpeg_test::wavBytes(1, 16, 16000, 320));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const auto pipeName = openMediaFile("pipe:0");  // the file of that name, not standard input
    const auto webName = openMediaFile("http://127.0.0.1:9/clip.wav");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(pipeName) << pipeName.failure();
    ASSERT_FALSE(webName);
    EXPECT_EQ(webName.failure(), failureOf(AVERROR(ENOENT)));
}

TEST(MediaFile, TextIsNotMedia) {
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    // FFmpeg would show this as an "ANSI art" video.
    const auto notes = openMediaFile(platform_ffmpeg_test::writeFile("notes.txt", lines));
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.failure(), failureOf(AVERROR_INVALIDDATA));
}

TEST(MediaFile, FilesThatAPlaylistNamesFollowTheSameRules) {
    const std::string segment = platform_ffmpeg_test::clip(
        "segment.ts", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-f", "mpegts"});
    const std::string fifo =
        test_support::nonRegularFiles(platform_ffmpeg_test::scratchFolder()).front().path;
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
        EXPECT_EQ(opened.ok(), c.opens)
            << c.what << ": " << (opened ? std::string() : opened.failure().description);
    }
}

}  // namespace

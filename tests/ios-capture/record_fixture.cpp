#include "tests/ios-capture/record_fixture.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/capture/numbered_frames.h"

namespace ios_capture_test {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::RunOptions;
using test_support::RunResult;

std::string device(const std::string& id, const std::string& extra) {
    return R"({"id":")" + id +
           R"(","name":"Test iPhone","model":"iPhone14,2","mediaTypes":["muxx","soun"])" +
           (extra.empty() ? "" : "," + extra) + "}";
}

bool Probe::has(const std::string& line) const {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

double Probe::number(const std::string& key) const {
    const auto at = ("\n" + text).find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size() + 1));
}

void RecordTool::SetUp() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ios-capture-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    output_ = (dir_ / "out.mp4").string();
}

void RecordTool::TearDown() {
    std::filesystem::remove_all(dir_);
}

RunOptions RecordTool::options(const std::string& devices, int cameraAuthorization) {
    const auto path = dir_ / "devices.json";
    std::ofstream(path) << R"({"cameraAuthorization":)" << cameraAuthorization << R"(,"devices":[)"
                        << devices << "]}";
    RunOptions o;
    o.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = path.string();
    o.timeout = 60s;
    o.defaultSignalActions = true;
    return o;
}

std::vector<std::string> RecordTool::args(const std::string& id, const std::string& path) const {
    return {test_support::toolPath("tessaloop-ios-capture"), "record",
            R"({"deviceId":")" + id + R"(","outputPath":")" + (path.empty() ? output_ : path) +
                R"("})"};
}

RunResult RecordTool::recordFor(const std::string& devices, const std::string& id,
                                const std::function<void(Child&)>& during) {
    Child child(args(id), options(devices));
    auto line = child.readLine(20s);
    EXPECT_EQ(line.value_or("<none>"), "Recording started");
    during(child);
    return child.wait(60s);
}

std::string RecordTool::success() const {
    return kStarted + "Recording stopped. Output path: " + output_ + "\n";
}

Probe RecordTool::probe(const std::string& streams, const std::string& path) const {
    auto r = test_support::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", streams,
                                "-show_entries",
                                "stream=codec_name,profile,width,height,sample_rate,channels",
                                "-show_entries", "format=duration,nb_streams", "-of",
                                "default=noprint_wrappers=1", path.empty() ? output_ : path});
    EXPECT_EQ(r.status, 0) << r.err;
    return Probe{r.out};
}

void RecordTool::expectPlayable(const std::string& path, bool sound, std::int64_t width,
                                std::int64_t height) const {
    SCOPED_TRACE(path);
    const Probe video = probe("v", path);
    EXPECT_TRUE(video.has("codec_name=h264")) << video.text;
    EXPECT_TRUE(video.has("profile=High")) << video.text;
    EXPECT_TRUE(video.has("width=" + std::to_string(width))) << video.text;
    EXPECT_TRUE(video.has("height=" + std::to_string(height))) << video.text;
    EXPECT_EQ(static_cast<std::int64_t>(video.number("width")) % 2, 0);
    EXPECT_EQ(static_cast<std::int64_t>(video.number("height")) % 2, 0);
    const Probe all = probe("a", path);
    if (sound) {
        EXPECT_TRUE(all.has("codec_name=aac")) << all.text;
        EXPECT_TRUE(all.has("sample_rate=48000")) << all.text;
        EXPECT_TRUE(all.has("channels=2")) << all.text;
        EXPECT_TRUE(all.has("nb_streams=2")) << all.text;
    } else {
        EXPECT_TRUE(all.has("nb_streams=1")) << all.text;
    }
    // The decoded frames keep the file's own time base: two frames closer than 1/60 s
    // (the last one before a pause and the first after it) are a valid file, but would
    // share one tick of the null output's default 1/60 s time base, which ffmpeg reports.
    auto decode = test_support::run({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", path,
                                     "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
}

void RecordTool::expectValidFile(bool sound, std::int64_t width, std::int64_t height) const {
    expectPlayable(output_, sound, width, height);
}

double RecordTool::duration(const std::string& path) const {
    return probe("v", path).number("duration");
}

std::vector<std::pair<double, int>> RecordTool::frameNumbers(std::int64_t w, std::int64_t h,
                                                             const std::string& path) const {
    const std::string file = path.empty() ? output_ : path;
    const auto layout = platform::capture::frameCodeLayout(w, h);
    auto times = test_support::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                    "-show_entries", "frame=pts_time", "-of",
                                    "default=nokey=1:noprint_wrappers=1", file});
    auto raw = test_support::run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-fps_mode",
                                  "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<std::pair<double, int>> frames;
    std::istringstream lines(times.out);
    std::vector<double> ptsTimes;
    for (std::string t; std::getline(lines, t);) {
        if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) {
            ptsTimes.push_back(std::stod(t));
        }
    }
    const std::size_t frameBytes = static_cast<std::size_t>(w * h);
    for (std::size_t i = 0; i * frameBytes + frameBytes <= raw.out.size(); ++i) {
        int number = 0;
        for (int bit = 0; bit < platform::capture::FrameCodeLayout::kBits; ++bit) {
            const auto at = i * frameBytes +
                            static_cast<std::size_t>(layout.centreY() * w + layout.centreX(bit));
            if (static_cast<unsigned char>(raw.out[at]) > 128) {
                number |= 1 << bit;
            }
        }
        frames.emplace_back(i < ptsTimes.size() ? ptsTimes[i] : -1, number);
    }
    return frames;
}

std::vector<int> RecordTool::lastFrameRowLumas(std::int64_t w, std::int64_t h) const {
    auto raw = test_support::run({"/usr/bin/ffmpeg", "-v", "error", "-sseof", "-0.3", "-i", output_,
                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const std::size_t frameBytes = static_cast<std::size_t>(w * h);
    std::vector<int> rows;
    if (raw.out.size() < frameBytes) {
        return rows;
    }
    const std::size_t base = raw.out.size() - frameBytes;
    for (std::int64_t y = 0; y < h; ++y) {
        long sum = 0;
        for (std::int64_t x = 0; x < w; ++x) {
            sum += static_cast<unsigned char>(raw.out[base + static_cast<std::size_t>(y * w + x)]);
        }
        rows.push_back(static_cast<int>(sum / w));
    }
    return rows;
}

}  // namespace ios_capture_test

// A scripted video asset for driver tests: a duration, an optional track and a list of
// frames, each a small grey picture whose first byte tells it apart.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video_asset.h"

namespace cameratest {

struct ScriptedFrame {
    double seconds = 0;
    bool hasImage = true;
    std::uint8_t marker = 0;
};

struct VideoScript {
    double duration = 10;
    std::optional<platform::video::TrackInfo> track = platform::video::TrackInfo{64, 48, {}, 30};
    std::vector<ScriptedFrame> frames;
    bool startFails = false;
    std::string startError;
    bool failsAtEnd = false;
    std::string endError;
};

// Frames at i / fps for i in [0, count).
inline std::vector<ScriptedFrame> evenFrames(int count, double fps) {
    std::vector<ScriptedFrame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back({i / fps, true, static_cast<std::uint8_t>(i % 256)});
    }
    return frames;
}

class FakeFrameReader final : public platform::video::FrameReader {
  public:
    explicit FakeFrameReader(const VideoScript& script) : script_(script) {}
    std::optional<platform::video::Frame> next() override {
        if (index_ >= script_.frames.size()) {
            ended_ = true;
            return std::nullopt;
        }
        const ScriptedFrame& f = script_.frames[index_++];
        pixels_.assign(static_cast<std::size_t>(width() * height()), f.marker);
        platform::video::Frame frame;
        frame.presentationSeconds = f.seconds;
        frame.hasImage = f.hasImage;
        frame.format = platform::video::PixelFormat::yuv420FullRange;
        frame.width = width();
        frame.height = height();
        if (f.hasImage) {
            frame.planes[0] = pixels_.data();
            frame.strides[0] = width();
        }
        return frame;
    }
    bool failed() const override { return ended_ && script_.failsAtEnd; }
    std::string errorDescription() const override { return failed() ? script_.endError : ""; }

  private:
    int width() const { return script_.track ? script_.track->naturalWidth : 0; }
    int height() const { return script_.track ? script_.track->naturalHeight : 0; }

    const VideoScript& script_;
    std::size_t index_ = 0;
    bool ended_ = false;
    std::vector<std::uint8_t> pixels_;
};

class FakeVideoAsset final : public platform::video::VideoAsset {
  public:
    explicit FakeVideoAsset(const VideoScript& script) : script_(script) {}
    double durationSeconds() const override { return script_.duration; }
    std::optional<platform::video::TrackInfo> firstVideoTrack() const override {
        return script_.track;
    }
    std::unique_ptr<platform::video::FrameReader> startReading(platform::video::PixelFormat,
                                                               std::string& error) override {
        if (script_.startFails) {
            error = script_.startError;
            return nullptr;
        }
        return std::make_unique<FakeFrameReader>(script_);
    }

  private:
    const VideoScript& script_;
};

}  // namespace cameratest

// Scripted videos for driver tests, played by the shared FakeVideoAsset: a duration, an
// optional track and a list of frames, each a small grey picture whose first byte tells
// it apart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/fake_video_asset.h"

namespace camera_analysis_test {

struct ScriptedFrame {
    double seconds = 0;
    bool hasImage = true;
    std::uint8_t marker = 0;
    bool fullRange = true;
    bool unreferenced = false;  // a reader may skip it
};

struct VideoScript {
    double duration = 10;
    std::optional<platform::video::TrackInfo> track = platform::video::TrackInfo{64, 48, {}, 30};
    std::vector<ScriptedFrame> frames;
    bool startFails = false;
    std::string startError;
    bool failsAtEnd = false;
    std::string endError;
    // A reading that skipped a frame gives up after this many frames.
    std::optional<std::size_t> skippingFailsAfter;
};

// Frames at i / fps for i in [0, count).
inline std::vector<ScriptedFrame> evenFrames(int count, double fps) {
    std::vector<ScriptedFrame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back({i / fps, true, static_cast<std::uint8_t>(i % 256)});
    }
    return frames;
}

inline std::unique_ptr<platform::video::FakeVideoAsset> assetFor(
    const VideoScript& script, const std::shared_ptr<platform::video::FakeVideoLog>& log) {
    auto asset = std::make_unique<platform::video::FakeVideoAsset>();
    asset->duration = script.duration;
    asset->track = script.track;
    for (const ScriptedFrame& f : script.frames) {
        platform::video::FakeFrame frame;
        frame.presentationSeconds = f.seconds;
        frame.hasImage = f.hasImage;
        frame.value = f.marker;
        frame.fullRange = f.fullRange;
        frame.unreferenced = f.unreferenced;
        asset->frames.push_back(frame);
    }
    if (script.startFails) {
        asset->startFailure = script.startError;
    }
    if (script.failsAtEnd) {
        asset->readFailureAfter = script.frames.size();
        asset->readFailureDescription = script.endError;
    }
    asset->skippingFailsAfter = script.skippingFailsAfter;
    asset->log = log;
    return asset;
}

}  // namespace camera_analysis_test

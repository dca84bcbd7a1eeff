// Reading the first video track of a media file: its description, and its decoded
// frames in presentation order. Shared by the camera-analysis and person-segmentation
// tools. The Linux implementation sits on FFmpeg's libraries; tests use FakeVideoAsset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::video {

// The track's display transform [a b; c d] + (tx, ty), as a display matrix gives it:
// the identity for an upright video; (a, b) = (0, 1) for one to be turned 90 degrees
// clockwise when shown.
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

struct TrackInfo {
    int naturalWidth = 0;   // coded width in pixels
    int naturalHeight = 0;  // coded height in pixels
    Transform preferredTransform;
    float nominalFrameRate = 0;  // frames per second; 0 when unknown
};

enum class PixelFormat {
    yuv420FullRange,  // 8-bit 4:2:0, full range: plane 0 luma, plane 1 interleaved CbCr
    bgra,             // 8-bit B, G, R, A in one plane
};

// One decoded frame. Its planes belong to the reader and stay valid only until the
// next call of FrameReader::next (frames are not copied).
struct Frame {
    double presentationSeconds = 0;  // NaN when the frame has no usable time
    bool hasImage = false;           // false: a frame without a picture
    PixelFormat format = PixelFormat::bgra;
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[2] = {nullptr, nullptr};
    int strides[2] = {0, 0};  // bytes per row of each plane
};

class FrameReader {
public:
    virtual ~FrameReader() = default;
    // The next frame in presentation order, or nullopt when the track is exhausted or
    // reading failed (then failed() is true).
    virtual std::optional<Frame> next() = 0;
    virtual bool failed() const = 0;
    // The library's description of the failure; empty when there is none.
    virtual std::string errorDescription() const = 0;
};

class VideoAsset {
public:
    virtual ~VideoAsset() = default;
    // The container's duration in seconds; NaN when unknown or the file is unreadable.
    virtual double durationSeconds() const = 0;
    // The first video track, or nullopt when there is none (or the file is unreadable).
    virtual std::optional<TrackInfo> firstVideoTrack() const = 0;
    // Starts decoding the first video track into `format`. On failure returns null and
    // sets `error` to the library's description.
    virtual std::unique_ptr<FrameReader> startReading(PixelFormat format, std::string& error) = 0;
};

// Opens `path` with FFmpeg. Never fails: an unreadable file shows as a NaN duration and
// no video track.
std::unique_ptr<VideoAsset> openVideoAsset(const std::string& path);

}  // namespace platform::video

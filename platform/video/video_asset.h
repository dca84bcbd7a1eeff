// Reading the first video track of a media file: its description, and its decoded
// frames in presentation order. Shared by the camera-analysis and person-segmentation
// tools. The Linux implementation sits on FFmpeg's libraries; tests use FakeVideoAsset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/failure.h"

namespace platform::video {

// The track's display transform: the affine map applied to the stored picture to show
// it, with the y axis pointing down:
//     x' = a x + c y + tx
//     y' = b x + d y + ty
// (the layout of a display matrix [a b 0; c d 0; tx ty 1] acting on row vectors).
// The identity for an upright video. A video that must be turned 90 degrees clockwise
// to stand upright (a phone held in portrait) has (a, b) = (0, 1); one to be turned 90
// degrees counter-clockwise has (a, b) = (0, -1); one upside down has (a, b) = (-1, 0).
// So atan2(b, a) is the clockwise turn in radians. tx and ty are in pixels.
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
    // 8-bit planar 4:2:0, full range (0..255): plane 0 luma (width x height), plane 1 Cb
    // and plane 2 Cr (each ceil(width / 2) x ceil(height / 2)).
    yuv420FullRange,
    bgra,  // 8-bit B, G, R, A in plane 0; planes 1 and 2 unused
    // The same planes as yuv420FullRange, but left in the range they were decoded in:
    // Frame::fullRange tells whether they are full (0..255) or video range (luma
    // 16..235, chroma 16..240). No pixel is touched for an 8-bit 4:2:0 picture, so a
    // reader that looks at few pixels of few frames pays only for decoding. Other
    // pictures are converted to full range.
    yuv420AnyRange,
};

// The Y'CbCr matrix that turns a frame's yuv planes into R'G'B' (BT.601 when the file
// names none, or when the planes were made from RGB pictures).
enum class YuvMatrix { bt601, bt709, fcc, smpte240m, bt2020 };

// One decoded frame. Its planes belong to the reader and stay valid only until the
// next call of FrameReader::next (frames are not copied). Strides are positive.
struct Frame {
    double presentationSeconds = 0;  // NaN when the frame has no usable time
    bool hasImage = false;           // false: a frame without a picture
    // True: a picture the reader left undecoded, as its SkipQuery allowed; only its time
    // is given (hasImage is false).
    bool skipped = false;
    PixelFormat format = PixelFormat::bgra;
    bool fullRange = true;                // false: yuv420AnyRange planes in video range
    YuvMatrix matrix = YuvMatrix::bt601;  // of the yuv planes
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};  // bytes per row of each plane
};

class FrameReader {
  public:
    virtual ~FrameReader() = default;
    // The next frame in presentation order, or nullopt when the track is exhausted or
    // reading failed (then failure() says why). A track that gives no frame at all
    // although the file has pictures for it, or a file cut short of what its index
    // lists, has failed.
    virtual std::optional<Frame> next() = 0;
    // Why reading failed, once it has: the library's description (possibly empty).
    virtual std::optional<Failure> failure() const = 0;
    // True once the reader found that the frames it left undecoded may not be the frames,
    // or come in the order, that decoding them would have given (or reading failed after
    // it had left some undecoded). It has then ended as at the end of the track, without
    // a failure; a reader started without a SkipQuery gives the track as it is.
    virtual bool skippingFailed() const { return false; }
};

// Asked by a reader, on the thread that calls next(), about a picture that no other
// picture refers to, at `presentationSeconds`; `previousSeconds` is the latest earlier
// frame time the reader has seen (minus infinity when none). True lets the reader leave
// the picture undecoded and deliver a skipped frame in its place.
using SkipQuery = std::function<bool(double presentationSeconds, double previousSeconds)>;

class VideoAsset {
  public:
    virtual ~VideoAsset() = default;
    // The container's duration in seconds; NaN when unknown or the file is unreadable.
    virtual double durationSeconds() const = 0;
    // The first video track, or nullopt when there is none (or the file is unreadable).
    virtual std::optional<TrackInfo> firstVideoTrack() const = 0;
    // Starts decoding the first video track into `format`; on failure, the library's
    // description (possibly empty). The reader does not depend on the asset: it may
    // outlive it.
    Result<std::unique_ptr<FrameReader>> startReading(PixelFormat format) {
        return startReading(format, SkipQuery{});
    }
    // The same, and a reader that asks `skippable` (when given) about each picture it
    // could leave undecoded. Readers that cannot tell such pictures never ask.
    virtual Result<std::unique_ptr<FrameReader>> startReading(PixelFormat format,
                                                              SkipQuery skippable) = 0;
};

// Opens the file at `path` (always a file path, never a URL) with FFmpeg. Never fails:
// an unreadable file, and anything that is not a regular file (a FIFO, a device, a
// socket, a folder), shows as a NaN duration and no video track.
std::unique_ptr<VideoAsset> openVideoAsset(const std::string& path);

}  // namespace platform::video

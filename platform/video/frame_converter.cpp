#include "platform/video/frame_converter.h"

#include "platform/video/range_expansion.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace platform::video {

namespace {

// Row length rounded up so that every row starts on a boundary the SIMD paths like.
int alignedStride(int bytes) {
    return (bytes + 63) & ~63;
}

bool isFullRange(const AVFrame& decoded) {
    return decoded.color_range == AVCOL_RANGE_JPEG || decoded.format == AV_PIX_FMT_YUVJ420P ||
           decoded.format == AV_PIX_FMT_YUVJ422P || decoded.format == AV_PIX_FMT_YUVJ444P ||
           decoded.format == AV_PIX_FMT_YUVJ440P || decoded.format == AV_PIX_FMT_YUVJ411P;
}

bool isRgb(int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

bool hasPositiveStrides(const AVFrame& decoded) {
    return decoded.linesize[0] > 0 && decoded.linesize[1] > 0 && decoded.linesize[2] > 0;
}

}  // namespace

bool FrameConverter::isSharedAsIs(const AVFrame& decoded) const {
    const bool planar420 =
        decoded.format == AV_PIX_FMT_YUVJ420P || decoded.format == AV_PIX_FMT_YUV420P;
    if (!planar420 || !hasPositiveStrides(decoded)) {
        return false;
    }
    return format_ == PixelFormat::yuv420AnyRange ||
           (format_ == PixelFormat::yuv420FullRange && isFullRange(decoded));
}

// The usual H.264 output: 8-bit 4:2:0 in video range, which a table lookup per sample
// turns into full range far faster than the general scaler.
bool FrameConverter::needsOnlyRangeExpansion(const AVFrame& decoded) const {
    return format_ == PixelFormat::yuv420FullRange && decoded.format == AV_PIX_FMT_YUV420P &&
           !isFullRange(decoded) && hasPositiveStrides(decoded);
}

int FrameConverter::prepareBuffer(int width, int height) {
    if (buffer_ && width == bufferWidth_ && height == bufferHeight_) {
        return 0;
    }
    buffer_.reset();
    int heights[3] = {0, 0, 0};
    if (format_ == PixelFormat::bgra) {
        strides_[0] = alignedStride(width * 4);
        strides_[1] = strides_[2] = 0;
        heights[0] = height;
    } else {
        strides_[0] = alignedStride(width);
        strides_[1] = strides_[2] = alignedStride((width + 1) / 2);
        heights[0] = height;
        heights[1] = heights[2] = (height + 1) / 2;
    }
    std::size_t size = 0;
    for (int i = 0; i < 3; ++i) {
        size += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(heights[i]);
    }
    // Spare bytes after the last row for vector code that reads or writes a little past it.
    ffmpeg::BufferPtr buffer(static_cast<std::uint8_t*>(av_malloc(size + 64)));
    if (!buffer) {
        return AVERROR(ENOMEM);
    }
    std::uint8_t* next = buffer.get();
    for (int i = 0; i < 3; ++i) {
        planes_[i] = strides_[i] > 0 ? next : nullptr;
        next += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(heights[i]);
    }
    buffer_ = std::move(buffer);
    bufferWidth_ = width;
    bufferHeight_ = height;
    return 0;
}

int FrameConverter::prepareScaler(const AVFrame& decoded) {
    const int range = isFullRange(decoded) ? 1 : 0;
    if (scaler_ && decoded.width == scalerWidth_ && decoded.height == scalerHeight_ &&
        decoded.format == scalerFormat_ && range == scalerRange_ &&
        decoded.colorspace == scalerSpace_) {
        return 0;
    }
    scaler_.reset();
    const bool toBgra = format_ == PixelFormat::bgra;
    ffmpeg::ScalerPtr scaler(sws_alloc_context());
    if (!scaler) {
        return AVERROR(ENOMEM);
    }
    // The ranges go in before initialisation: a same-format, same-size conversion that
    // only expands the range must not take the plain-copy shortcut.
    av_opt_set_int(scaler.get(), "srcw", decoded.width, 0);
    av_opt_set_int(scaler.get(), "srch", decoded.height, 0);
    av_opt_set_int(scaler.get(), "src_format", decoded.format, 0);
    av_opt_set_int(scaler.get(), "dstw", decoded.width, 0);
    av_opt_set_int(scaler.get(), "dsth", decoded.height, 0);
    av_opt_set_int(scaler.get(), "dst_format", toBgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler.get(), "src_range", range, 0);
    av_opt_set_int(scaler.get(), "dst_range", 1, 0);
    av_opt_set_int(scaler.get(), "sws_flags", SWS_BILINEAR, 0);
    const int result = sws_init_context(scaler.get(), nullptr, nullptr);
    if (result < 0) {
        return result;
    }
    if (toBgra && !isRgb(decoded.format)) {
        // The picture's own Y'CbCr matrix (BT.601 when it names none).
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(decoded.colorspace), range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    scaler_ = std::move(scaler);
    scalerWidth_ = decoded.width;
    scalerHeight_ = decoded.height;
    scalerFormat_ = decoded.format;
    scalerRange_ = range;
    scalerSpace_ = decoded.colorspace;
    return 0;
}

int FrameConverter::convert(const AVFrame& decoded, Frame& frame) {
    if (decoded.width <= 0 || decoded.height <= 0) {
        return AVERROR_INVALIDDATA;
    }
    frame.format = format_;
    frame.width = decoded.width;
    frame.height = decoded.height;
    frame.hasImage = true;
    frame.fullRange = true;
    if (isSharedAsIs(decoded)) {
        frame.fullRange = isFullRange(decoded);
        for (int i = 0; i < 3; ++i) {
            frame.planes[i] = decoded.data[i];
            frame.strides[i] = decoded.linesize[i];
        }
        return 0;
    }
    int result = prepareBuffer(decoded.width, decoded.height);
    if (result < 0) {
        return result;
    }
    if (needsOnlyRangeExpansion(decoded)) {
        const int chromaWidth = (decoded.width + 1) / 2;
        const int chromaHeight = (decoded.height + 1) / 2;
        expandPlane(decoded.data[0], decoded.linesize[0], planes_[0], strides_[0], decoded.width,
                    decoded.height, lumaRangeTable());
        for (int i = 1; i < 3; ++i) {
            expandPlane(decoded.data[i], decoded.linesize[i], planes_[i], strides_[i], chromaWidth,
                        chromaHeight, chromaRangeTable());
        }
    } else {
        result = prepareScaler(decoded);
        if (result >= 0) {
            result = sws_scale(scaler_.get(), decoded.data, decoded.linesize, 0, decoded.height,
                               planes_, strides_);
        }
        if (result < 0) {
            return result;
        }
    }
    for (int i = 0; i < 3; ++i) {
        frame.planes[i] = planes_[i];
        frame.strides[i] = strides_[i];
    }
    return 0;
}

}  // namespace platform::video

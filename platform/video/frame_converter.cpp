#include "platform/video/frame_converter.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace platform::video::ffmpeg {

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

}  // namespace

bool FrameConverter::isSharedAsIs(const AVFrame& decoded) const {
    if (format_ != PixelFormat::yuv420FullRange) {
        return false;
    }
    const bool planar420 =
        decoded.format == AV_PIX_FMT_YUVJ420P || decoded.format == AV_PIX_FMT_YUV420P;
    return planar420 && isFullRange(decoded) && decoded.linesize[0] > 0 &&
           decoded.linesize[1] > 0 && decoded.linesize[2] > 0;
}

int FrameConverter::prepare(const AVFrame& decoded) {
    const int range = isFullRange(decoded) ? 1 : 0;
    if (scaler_ && decoded.width == sourceWidth_ && decoded.height == sourceHeight_ &&
        decoded.format == sourceFormat_ && range == sourceRange_ &&
        decoded.colorspace == sourceSpace_) {
        return 0;
    }
    scaler_.reset();
    buffer_.reset();
    const int width = decoded.width;
    const int height = decoded.height;
    const bool toBgra = format_ == PixelFormat::bgra;
    const AVPixelFormat target = toBgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P;

    Scaler scaler(sws_alloc_context());
    if (!scaler) {
        return AVERROR(ENOMEM);
    }
    // The ranges go in before initialisation: a same-format, same-size conversion that
    // only expands the range must not take the plain-copy shortcut.
    av_opt_set_int(scaler.get(), "srcw", width, 0);
    av_opt_set_int(scaler.get(), "srch", height, 0);
    av_opt_set_int(scaler.get(), "src_format", decoded.format, 0);
    av_opt_set_int(scaler.get(), "dstw", width, 0);
    av_opt_set_int(scaler.get(), "dsth", height, 0);
    av_opt_set_int(scaler.get(), "dst_format", target, 0);
    av_opt_set_int(scaler.get(), "src_range", range, 0);
    av_opt_set_int(scaler.get(), "dst_range", 1, 0);
    av_opt_set_int(scaler.get(), "sws_flags", SWS_BILINEAR, 0);
    int result = sws_init_context(scaler.get(), nullptr, nullptr);
    if (result < 0) {
        return result;
    }
    if (toBgra && !isRgb(decoded.format)) {
        // The picture's own Y'CbCr matrix (BT.601 when it names none).
        const int* coefficients = sws_getCoefficients(decoded.colorspace);
        sws_setColorspaceDetails(scaler.get(), coefficients, range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }

    std::size_t size = 0;
    int heights[3] = {0, 0, 0};
    if (toBgra) {
        strides_[0] = alignedStride(width * 4);
        heights[0] = height;
    } else {
        strides_[0] = alignedStride(width);
        strides_[1] = strides_[2] = alignedStride((width + 1) / 2);
        heights[0] = height;
        heights[1] = heights[2] = (height + 1) / 2;
    }
    for (int i = 0; i < 3; ++i) {
        size += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(heights[i]);
    }
    // Spare bytes after the last row for vector code that reads or writes a little past it.
    Buffer buffer(static_cast<std::uint8_t*>(av_malloc(size + 64)));
    if (!buffer) {
        return AVERROR(ENOMEM);
    }
    std::uint8_t* next = buffer.get();
    for (int i = 0; i < 3; ++i) {
        planes_[i] = strides_[i] > 0 ? next : nullptr;
        next += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(heights[i]);
    }

    scaler_ = std::move(scaler);
    buffer_ = std::move(buffer);
    sourceWidth_ = width;
    sourceHeight_ = height;
    sourceFormat_ = decoded.format;
    sourceRange_ = range;
    sourceSpace_ = decoded.colorspace;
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
    if (isSharedAsIs(decoded)) {
        for (int i = 0; i < 3; ++i) {
            frame.planes[i] = decoded.data[i];
            frame.strides[i] = decoded.linesize[i];
        }
        return 0;
    }
    int result = prepare(decoded);
    if (result < 0) {
        return result;
    }
    result = sws_scale(scaler_.get(), decoded.data, decoded.linesize, 0, decoded.height, planes_,
                       strides_);
    if (result < 0) {
        return result;
    }
    for (int i = 0; i < 3; ++i) {
        frame.planes[i] = planes_[i];
        frame.strides[i] = strides_[i];
    }
    return 0;
}

}  // namespace platform::video::ffmpeg

#include "platform/media_writer/picture_converter.h"

#include <cstring>

#include "platform/media_writer/conform_rectangle.h"

namespace platform::media_writer {
namespace {

// Opaque black in video range: Y 16, Cb and Cr 128.
void fillBlack(AVFrame& picture) {
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
        const int bytes = plane == 0 ? picture.width : (picture.width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            std::memset(
                picture.data[plane] + static_cast<std::ptrdiff_t>(y) * picture.linesize[plane],
                plane == 0 ? 16 : 128, static_cast<std::size_t>(bytes));
        }
    }
}

// The frame's pixels as the scaler's source, without a copy.
FramePtr sourceFrame(media::PixelBuffer& frame) {
    return borrowedFrame(frame.data(), static_cast<int>(frame.bytesPerRow()),
                         static_cast<int>(frame.width()), static_cast<int>(frame.height()),
                         AV_PIX_FMT_BGRA);
}

}  // namespace

Result<std::unique_ptr<PictureConverter>> PictureConverter::make(int width, int height) {
    ScalerPtr converter = threadedScaler(width, height, AV_PIX_FMT_BGRA, width, height,
                                         AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR);
    if (!converter) {
        return failureOf(AVERROR(ENOMEM));
    }
    return std::make_unique<PictureConverter>(width, height, std::move(converter));
}

Result<FramePtr> PictureConverter::convert(media::PixelBuffer& frame,
                                           const std::optional<Placement>& placement) {
    FramePtr picture(av_frame_alloc());
    if (!picture) {
        return failureOf(AVERROR(ENOMEM));
    }
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width_;
    picture->height = height_;
    if (const int r = av_frame_get_buffer(picture.get(), 0); r < 0) {
        return failureOf(r);
    }
    if (placement) {
        if (auto failure = conform(frame, *placement, *picture)) {
            return *failure;
        }
        return picture;
    }
    FramePtr source = sourceFrame(frame);
    if (!source) {
        return failureOf(AVERROR(ENOMEM));
    }
    if (const int r = sws_scale_frame(converter_.get(), picture.get(), source.get()); r < 0) {
        return failureOf(r);
    }
    return picture;
}

std::optional<Failure> PictureConverter::conform(media::PixelBuffer& frame,
                                                 const Placement& placement, AVFrame& picture) {
    fillBlack(picture);
    const PictureRectangle r =
        conformRectangle(frame.width(), frame.height(), placement, picture.width, picture.height);
    if (r.width == 0) {
        return std::nullopt;  // nothing of the frame is left to draw
    }
    const std::array<int, 4> sizes{static_cast<int>(frame.width()),
                                   static_cast<int>(frame.height()), r.width, r.height};
    if (!conformer_ || conformerSizes_ != sizes) {
        conformer_ = threadedScaler(sizes[0], sizes[1], AV_PIX_FMT_BGRA, r.width, r.height,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR);
        conformerSizes_ = sizes;
        if (!conformer_) {
            return failureOf(AVERROR(ENOMEM));
        }
    }
    FramePtr source = sourceFrame(frame);
    FramePtr target(av_frame_alloc());
    if (!source || !target) {
        return failureOf(AVERROR(ENOMEM));
    }
    // The target borrows the picture's planes at the rectangle's corner.
    target->buf[0] = av_buffer_ref(picture.buf[0]);
    if (target->buf[0] == nullptr) {
        return failureOf(AVERROR(ENOMEM));
    }
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        target->data[plane] =
            picture.data[plane] +
            static_cast<std::ptrdiff_t>(r.top >> shift) * picture.linesize[plane] +
            (r.left >> shift);
        target->linesize[plane] = picture.linesize[plane];
    }
    target->width = r.width;
    target->height = r.height;
    target->format = AV_PIX_FMT_YUV420P;
    if (const int result = sws_scale_frame(conformer_.get(), target.get(), source.get());
        result < 0) {
        return failureOf(result);
    }
    return std::nullopt;
}

}  // namespace platform::media_writer

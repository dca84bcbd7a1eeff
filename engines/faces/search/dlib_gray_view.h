// A read-only view of grey pixels that dlib's image functions accept without a copy.
// dlib finds the accessors below by argument-dependent lookup.
#pragma once

#include <dlib/image_processing/generic_image.h>

#include <cstdint>

#include "platform/faces/face_detector.h"

namespace engines::faces {

using platform::faces::GrayImage;

struct DlibGrayView {
    GrayImage image;
};

inline long num_rows(const DlibGrayView& v) {
    return v.image.height;
}
inline long num_columns(const DlibGrayView& v) {
    return v.image.width;
}
inline const void* image_data(const DlibGrayView& v) {
    return v.image.pixels;
}
inline void* image_data(DlibGrayView& v) {
    return const_cast<std::uint8_t*>(v.image.pixels);
}
inline long width_step(const DlibGrayView& v) {
    return v.image.stride;
}

}  // namespace engines::faces

namespace dlib {

template <>
struct image_traits<engines::faces::DlibGrayView> {
    typedef unsigned char pixel_type;
};

}  // namespace dlib

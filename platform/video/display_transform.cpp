#include "platform/video/display_transform.h"

namespace platform::video {

namespace {

double fromFixed16(std::int32_t value) {
    return static_cast<double>(value) / 65536.0;
}

}  // namespace

Transform transformFromDisplayMatrix(const std::int32_t matrix[9]) {
    Transform transform;
    transform.a = fromFixed16(matrix[0]);
    transform.b = fromFixed16(matrix[1]);
    transform.c = fromFixed16(matrix[3]);
    transform.d = fromFixed16(matrix[4]);
    transform.tx = fromFixed16(matrix[6]);
    transform.ty = fromFixed16(matrix[7]);
    return transform;
}

}  // namespace platform::video

#include "resize_records.h"

#include <cmath>
#include <limits>

#include "common/json.h"

namespace window_resize {
namespace {

// An integer in [lowest, highest]. A double with an exact integral value is accepted
// too (1.0 or 1e3), as the record decoder does; a fraction or a value out of range is not.
std::optional<std::int64_t> integerIn(const common::json::Value* value, std::int64_t lowest,
                                      std::int64_t highest) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const std::int64_t* i = value->asInteger()) {
        if (*i < lowest || *i > highest) {
            return std::nullopt;
        }
        return *i;
    }
    if (const double* d = value->asDouble()) {
        if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < static_cast<double>(lowest) ||
            *d > static_cast<double>(highest)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<Bounds> boundsFrom(const common::json::Value* value) {
    if (value == nullptr || !value->isObject()) {
        return std::nullopt;
    }
    const auto x = value->find("x") ? value->find("x")->numberAsDouble() : std::nullopt;
    const auto y = value->find("y") ? value->find("y")->numberAsDouble() : std::nullopt;
    const auto width = value->find("width") ? value->find("width")->numberAsDouble() : std::nullopt;
    const auto height =
        value->find("height") ? value->find("height")->numberAsDouble() : std::nullopt;
    if (!x || !y || !width || !height) {
        return std::nullopt;
    }
    return Bounds{*x, *y, *width, *height};
}

common::json::Value boundsValue(const Bounds& b) {
    return common::json::Object{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

}  // namespace

std::optional<ResizeRequest> decodeResizeRequest(std::string_view text) {
    const std::optional<common::json::Value> document = common::json::readRecord(text);
    if (!document || !document->isObject()) {
        return std::nullopt;
    }
    ResizeRequest request;
    const auto windowId =
        integerIn(document->find("windowId"), 0, std::numeric_limits<std::uint32_t>::max());
    const auto expected = boundsFrom(document->find("expected"));
    const auto target = boundsFrom(document->find("target"));
    if (!windowId || !expected || !target) {
        return std::nullopt;
    }
    request.windowId = static_cast<std::uint32_t>(*windowId);
    request.expected = *expected;
    request.target = *target;
    // The reader has already dropped null members, so present means non-null here.
    if (const common::json::Value* pid = document->find("ownerPid")) {
        const auto value = integerIn(pid, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
        if (!value) {
            return std::nullopt;
        }
        request.ownerPid = static_cast<std::int32_t>(*value);
    }
    if (const common::json::Value* title = document->find("windowTitle")) {
        if (!title->isString()) {
            return std::nullopt;
        }
        request.windowTitle = *title->asString();
    }
    return request;
}

std::optional<std::string> encodeResizeResponse(const ResizeResponse& response) {
    common::json::Object document{{"success", response.success}};
    if (response.reason) {
        document["reason"] = *response.reason;
    }
    if (response.bounds) {
        document["bounds"] = boundsValue(*response.bounds);
    }
    if (response.ownerPid) {
        document["ownerPid"] = *response.ownerPid;
    }
    if (response.windowTitle) {
        document["windowTitle"] = *response.windowTitle;
    }
    return common::json::write(document);
}

}  // namespace window_resize

#include "person-segmentation/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/c_number.h"

namespace person_segmentation {

std::optional<std::string> option(const std::vector<std::string>& arguments,
                                  const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || it + 1 == arguments.end())
        return std::nullopt;
    return *(it + 1);
}

std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kLargest + 1)
            return std::nullopt;
        return magnitude == kLargest + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kLargest)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<Options> readOptions(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.front().starts_with("--"))
        return std::nullopt;
    Options options;
    options.videoPath = arguments.front();

    auto quality = option(arguments, "--quality");
    options.quality = quality && *quality == "accurate" ? platform::segmentation::Quality::accurate
                                                        : platform::segmentation::Quality::balanced;

    std::int64_t side = options.quality == platform::segmentation::Quality::accurate ? 768 : 512;
    if (auto text = option(arguments, "--max-side")) {
        if (auto value = parseDecimalInteger(*text))
            side = *value;
    }
    options.maxSide = std::clamp<std::int64_t>(side, 64, 1024);

    double fps = 30;
    if (auto text = option(arguments, "--max-fps")) {
        if (auto value = common::parseCNumber(*text))
            fps = *value;
    }
    if (std::isnan(fps)) {
        fps = 60;
    } else if (fps > 60) {
        fps = 60;
    } else if (fps < 1) {
        fps = 1;
    }
    options.maxFps = fps;
    return options;
}

}  // namespace person_segmentation

// Time of a successful move and resize through the tool, less its fixed 0.18 s wait,
// beside wmctrl sending the same move (without identification or verification) in the
// same run, on a private Xvfb with openbox.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xserver.h"

namespace {

constexpr int kRuns = 15;
constexpr double kToolWait = 0.18;

struct Rect {
    int x, y, width, height;
};

std::string boundsJson(const Rect& r) {
    std::ostringstream out;
    out << R"({"x":)" << r.x << R"(,"y":)" << r.y << R"(,"width":)" << r.width << R"(,"height":)"
        << r.height << "}";
    return out.str();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    test_support::XServer server(test_support::XServer::Options{.windowManager = true});
    if (!server.ok()) {
        std::fprintf(stderr, "Xvfb with openbox did not start\n");
        return 1;
    }
    test_support::RunOptions onDisplay;
    onDisplay.setEnv["DISPLAY"] = server.display();
    test_support::Child app({test_support::toolPath("velmora-test-window"), "--title", "Bench",
                             "--at", "50,50", "--size", "400x300"},
                            onDisplay);
    const auto line = app.readLine(std::chrono::seconds(15));
    if (!line || line->rfind("WINDOWS ", 0) != 0) {
        std::fprintf(stderr, "test window did not start\n");
        return 1;
    }
    const std::string id = line->substr(8);
    app.write("bounds " + id + "\n");
    const auto boundsLine = app.readLine(std::chrono::seconds(10));
    Rect current{};
    std::istringstream in(boundsLine.value_or("").substr(7));
    in >> current.x >> current.y >> current.width >> current.height;

    const Rect places[2] = {{200, 150, 600, 450}, {60, 70, 500, 380}};
    std::vector<double> toolTimes;
    int failures = 0;
    for (int i = 0; i < kRuns; ++i) {
        const Rect& target = places[i % 2];
        const std::string request = R"({"windowId":)" + id + R"(,"expected":)" +
                                    boundsJson(current) + R"(,"target":)" + boundsJson(target) +
                                    "}";
        const auto result = test_support::run(
            {test_support::toolPath("velmora-window-resize"), request}, onDisplay);
        if (result.out.find("\"success\":true") == std::string::npos) {
            ++failures;
            std::fprintf(stderr, "run %d: %s\n", i, result.out.c_str());
            continue;
        }
        current = target;
        toolTimes.push_back(result.seconds - kToolWait);
    }
    const std::string wmctrl = test_support::programPath("wmctrl");
    std::vector<double> peerTimes;
    for (int i = 0; i < kRuns; ++i) {
        const Rect& target = places[i % 2];
        const std::string geometry = "0," + std::to_string(target.x) + "," +
                                     std::to_string(target.y) + "," + std::to_string(target.width) +
                                     "," + std::to_string(target.height);
        const auto result = test_support::run({wmctrl, "-i", "-r", id, "-e", geometry}, onDisplay);
        peerTimes.push_back(result.seconds);
    }
    if (toolTimes.empty()) {
        std::fprintf(stderr, "no successful run\n");
        return 1;
    }
    const double tool = median(toolTimes) * 1000;
    const double peer = median(peerTimes) * 1000;
    std::printf(
        "velmora-window-resize: %.2f ms beyond the 0.18 s wait (median of %zu, %d failed)\n", tool,
        toolTimes.size(), failures);
    std::printf("wmctrl -i -r ID -e:    %.2f ms (median of %zu)\n", peer, peerTimes.size());
    std::printf("ratio tool/wmctrl:     %.2f\n", peer > 0 ? tool / peer : 0.0);
    return 0;
}

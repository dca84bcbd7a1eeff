// The capture tool's usage paths and `list` documents, through the built binary.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/non_regular_files.h"
#include "tests/support/process.h"

namespace {

using test_support::run;
using test_support::RunOptions;
using test_support::RunResult;

const std::string kUsage = "Usage: tessaloop-ios-capture list|record\n";
const std::string kCommandError =
    "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath\n";

class ListTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ios-capture-list-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the tool with a virtual-device file holding `devicesJson`.
    RunResult runWith(const std::string& fileText, std::vector<std::string> args) {
        const auto path = dir_ / "devices.json";
        std::ofstream(path) << fileText;
        args.insert(args.begin(), test_support::toolPath("tessaloop-ios-capture"));
        RunOptions options;
        options.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = path.string();
        return run(args, options);
    }

    std::filesystem::path dir_;
};

TEST_F(ListTool, UsageAndCommandErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"LIST"}, kCommandError},
        {{"record"}, kCommandError},
        {{"Record", "{}"}, kCommandError},
        {{""}, kCommandError},
        {{"--wait", "0", "list"}, kCommandError},
    };
    for (const auto& c : cases) {
        auto result = runWith("{}", c.args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(result.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ListTool, DocumentBytesForVirtualDevices) {
    const std::string file = R"({"cameraAuthorization": 3, "devices": [
      {"id": "A/1", "name": "Mara's iPhone / work", "model": "iPhone14,2", "manufacturer": "M",
       "transport": "usb ", "mediaTypes": ["muxx"]},
      {"id": "B", "name": "iPad and iPhone", "model": "x", "manufacturer": "M", "transport": 0},
      {"id": "C", "name": "Phone", "model": "m", "manufacturer": "M", "transport": -2139062144},
      {"id": "D", "name": "d", "model": "m", "manufacturer": "M", "transport": "WLan"},
      {"id": "E", "name": "e", "model": "m", "manufacturer": "M", "transport": "xwla"},
      {"id": "F", "name": "f", "model": "m", "manufacturer": "M", "transport": "WiFi"},
      {"id": "G", "name": "g", "model": "m", "manufacturer": "M", "suspended": true},
      {"id": "H", "name": "h", "model": "m", "manufacturer": "M", "muxed": false,
       "mediaTypes": ["vide", "soun"]},
      {"id": "I", "name": "caf\u00e9 \u4e2d", "model": "m", "manufacturer": "M", "transport": "airp"}
    ]})";
    auto result = runWith(file, {"list", "--wait", "0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        result.out,
        "{\"cameraAccess\":\"authorized\",\"devices\":["
        "{\"hasAudio\":true,\"id\":\"A\\/1\",\"kind\":\"iphone\",\"manufacturer\":\"M\","
        "\"model\":\"iPhone14,2\",\"name\":\"Mara's iPhone \\/ work\",\"transport\":\"usb\","
        "\"wireless\":false},"
        "{\"hasAudio\":true,\"id\":\"B\",\"kind\":\"ipad\",\"manufacturer\":\"M\",\"model\":\"x\","
        "\"name\":\"iPad and iPhone\",\"transport\":\"\\u0000\\u0000\\u0000\\u0000\","
        "\"wireless\":false},"
        "{\"hasAudio\":true,\"id\":\"C\",\"kind\":\"ios\",\"manufacturer\":\"M\",\"model\":\"m\","
        "\"name\":\"Phone\",\"transport\":\"\",\"wireless\":false},"
        "{\"hasAudio\":true,\"id\":\"D\",\"kind\":\"ios\",\"manufacturer\":\"M\",\"model\":\"m\","
        "\"name\":\"d\",\"transport\":\"WLan\",\"wireless\":true},"
        "{\"hasAudio\":true,\"id\":\"E\",\"kind\":\"ios\",\"manufacturer\":\"M\",\"model\":\"m\","
        "\"name\":\"e\",\"transport\":\"xwla\",\"wireless\":false},"
        "{\"hasAudio\":true,\"id\":\"F\",\"kind\":\"ios\",\"manufacturer\":\"M\",\"model\":\"m\","
        "\"name\":\"f\",\"transport\":\"WiFi\",\"wireless\":true},"
        "{\"hasAudio\":true,\"id\":\"I\",\"kind\":\"ios\",\"manufacturer\":\"M\",\"model\":\"m\","
        "\"name\":\"caf\xc3\xa9 \xe4\xb8\xad\",\"transport\":\"airp\",\"wireless\":true}"
        "]}\n");
}

TEST_F(ListTool, CameraAccessTexts) {
    const std::pair<int, std::string> cases[] = {{0, "notDetermined"}, {1, "restricted"},
                                                 {2, "denied"},        {3, "authorized"},
                                                 {7, "unknown"},       {-1, "unknown"}};
    for (const auto& [status, text] : cases) {
        auto result = runWith("{\"cameraAuthorization\":" + std::to_string(status) + "}",
                              {"list", "--wait", "0"});
        EXPECT_EQ(result.out, "{\"cameraAccess\":\"" + text + "\",\"devices\":[]}\n");
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(ListTool, MissingOrMalformedDeviceFileListsNothing) {
    const std::string noDevices = "{\"cameraAccess\":\"authorized\",\"devices\":[]}\n";
    for (const std::string& text :
         std::vector<std::string>{"", "not json", "[1,2]", "{\"devices\": 5}",
                                  "{\"devices\": [{\"id\": 5}]}", std::string(100000, '[')}) {
        auto result = runWith(text, {"list", "--wait", "0"});
        EXPECT_EQ(result.out, noDevices) << text.substr(0, 40);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    RunOptions options;
    options.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = (dir_ / "absent.json").string();
    auto result =
        run({test_support::toolPath("tessaloop-ios-capture"), "list", "--wait", "0"}, options);
    EXPECT_EQ(result.out, noDevices);
    EXPECT_EQ(result.status, 0);
}

// The file is read only when it is a regular file of at most 1 MiB naming at most 64
// devices: a FIFO would block the tool, a device would be read without end, and a huge file
// would take its size many times over in memory. Anything else is no devices.
TEST_F(ListTool, DeviceFileThatIsNoSmallRegularFileListsNothing) {
    const std::string noDevices = "{\"cameraAccess\":\"authorized\",\"devices\":[]}\n";
    const std::string oneDevice = R"({"id":"D","mediaTypes":["muxx"]})";
    const auto devicesFile = [](const std::vector<std::string>& devices, std::size_t padTo) {
        std::string text = "{\"devices\":[";
        for (std::size_t i = 0; i < devices.size(); ++i) {
            text += (i ? "," : "") + devices[i];
        }
        text += "]}";
        text.resize(std::max(padTo, text.size()), ' ');  // white space after the document
        return text;
    };
    const auto file = [&](const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::size_t mebibyte = 1024 * 1024;
    struct Case {
        std::string what;
        std::string path;
        std::size_t listed;
    };
    std::vector<Case> cases;
    for (const auto& p : test_support::nonRegularFiles(dir_.string())) {
        cases.push_back({p.what, p.path, 0});
    }
    cases.push_back({"1 MiB exactly", file("full.json", devicesFile({oneDevice}, mebibyte)), 1});
    cases.push_back(
        {"one byte over 1 MiB", file("over.json", devicesFile({oneDevice}, mebibyte + 1)), 0});
    cases.push_back({"64 devices", file("64.json", devicesFile({64, oneDevice}, 0)), 64});
    cases.push_back({"65 devices", file("65.json", devicesFile({65, oneDevice}, 0)), 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = c.path;
        options.timeout = std::chrono::seconds(20);  // a blocked read is killed here
        auto result =
            run({test_support::toolPath("tessaloop-ios-capture"), "list", "--wait", "0"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        if (c.listed == 0) {
            EXPECT_EQ(result.out.substr(0, 300), noDevices);
        } else {
            std::size_t ids = 0;
            for (auto at = result.out.find("\"id\":\"D\""); at != std::string::npos;
                 at = result.out.find("\"id\":\"D\"", at + 1)) {
                ++ids;
            }
            EXPECT_EQ(ids, c.listed) << result.out.substr(0, 200);
        }
        // Far below what a read of the whole input would take (a FIFO aside, which blocks).
        EXPECT_LT(result.peakResidentKilobytes, 200 * 1024);
    }
    // `record` reads the same file: a FIFO there means no device, not a blocked tool.
    RunOptions options;
    options.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = (dir_ / "fifo.mp4").string();
    options.timeout = std::chrono::seconds(30);
    auto result = run({test_support::toolPath("tessaloop-ios-capture"), "record",
                       R"({"deviceId":"D","outputPath":")" + (dir_ / "out.mp4").string() + "\"}"},
                      options);
    EXPECT_EQ(result.err, "IOS_DEVICE_NOT_FOUND\n");
    EXPECT_EQ(result.status, 3);
}

// Wall-clock bounds here are deliberately loose: they tell a 0.3 s wait from a 1.2 s
// default or a 5 s timeout, nothing finer.
TEST_F(ListTool, ALateDeviceEndsTheWaitEarly) {
    auto result =
        runWith(R"({"devices":[{"id":"late","appearMs":300}]})", {"list", "--wait", "5000"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\"id\":\"late\""), std::string::npos);
    EXPECT_GE(result.seconds, 0.25);
    EXPECT_LT(result.seconds, 2.5);
}

TEST_F(ListTool, WithoutDevicesTheWholeWaitPassesAndOnlyTheFirstWaitCounts) {
    for (const auto& args : {std::vector<std::string>{"list", "--wait", "300"},
                             std::vector<std::string>{"list", "--wait", "300", "--wait", "5000"}}) {
        auto result = runWith("{}", args);
        EXPECT_EQ(result.out, "{\"cameraAccess\":\"authorized\",\"devices\":[]}\n");
        EXPECT_GE(result.seconds, 0.28);
        EXPECT_LT(result.seconds, 1.0);
    }
    // No wait at all: well under the 1.2 s default (the tool's own start, under a
    // sanitizer on a loaded machine, may take a good part of a 0.3 s wait).
    auto immediate = runWith("{}", {"list", "--wait", "-5"});
    EXPECT_LT(immediate.seconds, 0.9);
    auto fallback = runWith("{}", {"list", "--wait", "500ms"});
    EXPECT_GE(fallback.seconds, 1.15);
}

TEST_F(ListTool, AnAttachedDeviceIsListedWithoutWaiting) {
    auto result = runWith(R"({"devices":[{"id":"here"}]})", {"list"});
    EXPECT_NE(result.out.find("\"id\":\"here\""), std::string::npos);
    EXPECT_LT(result.seconds, 0.9);
}

}  // namespace

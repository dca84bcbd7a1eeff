#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "info/report.h"

namespace info {
namespace {

namespace fs = std::filesystem;
using common::json::Object;
using common::json::Value;

constexpr const char* kSnapshotCommit = "0123456789abcdef0123456789abcdef01234567";

// A hub cache with whisper models in it (their files as plain files, not links) and an
// installed data folder, both in a temporary folder.
class CapabilitiesReport : public testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("capabilities-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "share/tessaloop/models");
        services.environment = [this](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            return found != variables.end() ? std::optional<std::string>(found->second)
                                            : std::nullopt;
        };
        services.installedDataFolder = (root / "share/tessaloop").string();
        services.binFolder = (root / "bin").string();
        variables["HF_HUB_CACHE"] = (root / "hub").string();
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path addHubModel(const std::string& name) {
        const fs::path repository = root / "hub" / ("models--openai--" + name);
        const fs::path snapshot = repository / "snapshots" / kSnapshotCommit;
        fs::create_directories(snapshot);
        fs::create_directories(repository / "refs");
        std::ofstream(repository / "refs" / "main") << kSnapshotCommit;
        std::ofstream(snapshot / "generation_config.json")
            << R"({"lang_to_id":{"<|en|>":1,"<|zh|>":2,"<|de|>":3}})";
        return snapshot;
    }
    std::string modelFor(const Object& report, const char* key) {
        const Value* choice = report.at("speech").find(key);
        if (choice == nullptr || choice->find("model") == nullptr) {
            return "none";
        }
        return *choice->find("model")->asString();
    }

    fs::path root;
    std::map<std::string, std::string> variables;
    ReportServices services;
};

TEST_F(CapabilitiesReport, ChineseTakesWhisperSmallWhenItIsThere) {
    addHubModel("whisper-base");
    Object report = capabilitiesReport(services);
    EXPECT_EQ(modelFor(report, "modelForChinese"), "openai/whisper-base");
    EXPECT_EQ(modelFor(report, "modelForOtherLanguages"), "openai/whisper-base");
    EXPECT_NE(report.at("speech").find("advice"), nullptr);

    addHubModel("whisper-small");
    report = capabilitiesReport(services);
    EXPECT_EQ(modelFor(report, "modelForChinese"), "openai/whisper-small");
    EXPECT_EQ(modelFor(report, "modelForOtherLanguages"), "openai/whisper-base");
    EXPECT_EQ(report.at("speech").find("advice"), nullptr);
    EXPECT_EQ(*report.at("speech").find("languages"), Value(common::json::Array{"de", "en", "zh"}));
}

TEST_F(CapabilitiesReport, TheVariableNamesTheModelForEveryLanguage) {
    addHubModel("whisper-small");
    fs::create_directories(root / "share/tessaloop/models/whisper-tiny");
    const struct {
        std::string value;
        std::string model;
    } cases[] = {
        {"openai/whisper-tiny", "openai/whisper-tiny"},  // not in the hub: installed
        {"openai/whisper-small", "openai/whisper-small"},
        {(root / "share/tessaloop/models/whisper-tiny").string(),
         (root / "share/tessaloop/models/whisper-tiny").string()},
        {"/no/such/folder", "none"},
        {"../escape", "none"},
    };
    for (const auto& c : cases) {
        variables["TESSALOOP_SPEECH_MODEL"] = c.value;
        const Object report = capabilitiesReport(services);
        EXPECT_EQ(modelFor(report, "modelForChinese"), c.model) << c.value;
        EXPECT_EQ(modelFor(report, "modelForOtherLanguages"), c.model) << c.value;
    }
}

TEST_F(CapabilitiesReport, WithoutAModelNothingIsChosen) {
    const Object report = capabilitiesReport(services);
    EXPECT_EQ(modelFor(report, "modelForChinese"), "none");
    EXPECT_EQ(*report.at("speech").find("languages"), Value(common::json::Array{}));
}

}  // namespace
}  // namespace info

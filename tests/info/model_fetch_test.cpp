#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "info/model_fetch.h"
#include "platform/http/fake_http_client.h"

namespace info {
namespace {

namespace fs = std::filesystem;
using platform::http::FakeHttpClient;

constexpr const char* kEndpoint = "http://hub";
constexpr const char* kListedCommit = "0123456789abcdef0123456789abcdef01234567";
// sha256("weights!") and the git blob SHA-1 of "{}\n".
constexpr const char* kWeightsHash =
    "fa47a1dc2eaad8414f129b768e1bc3ab746de3ee7d73d82c9356a9ca2ad772f4";
constexpr const char* kConfigHash = "0967ef424bce6791893e9a57bb952f80fd536e93";

class ModelFetch : public testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("model-fetch-" + std::to_string(getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        request.repository = "owner/model";
        request.endpoint = kEndpoint;
        request.cacheFolder = folder.string();
        auto& listing =
            client.answers[std::string(kEndpoint) + "/api/models/owner/model/revision/main"];
        listing.response.status = 200;
        listing.body = std::string(R"({"sha":")") + kListedCommit +
                       R"(","siblings":[{"rfilename":"config.json"},{"rfilename":"model.bin"}]})";
        const std::string resolve =
            std::string(kEndpoint) + "/owner/model/resolve/" + kListedCommit + "/";
        auto& config = client.answers[resolve + "config.json"];
        config.response = {200, {{"etag", std::string("\"") + kConfigHash + "\""}}, {}};
        config.body = "{}\n";
        auto& weights = client.answers[resolve + "model.bin"];
        weights.response = {302,
                            {{"location", "http://storage/weights"},
                             {"x-linked-etag", std::string("\"") + kWeightsHash + "\""},
                             {"x-linked-size", "8"}},
                            {}};
        auto& storage = client.answers["http://storage/weights"];
        storage.response.status = 200;
        storage.body = "weights!";
    }
    void TearDown() override { fs::remove_all(folder); }

    FetchOutcome fetch() { return fetchModel(request, client, nullptr, nullptr); }
    fs::path repository() const { return folder / "models--owner--model"; }
    std::vector<std::string> storageRequests() const {
        std::vector<std::string> out;
        for (const std::string& r : client.requests) {
            if (r.starts_with("FETCH http://storage/")) {
                out.push_back(r);
            }
        }
        return out;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder;
    FetchRequest request;
    FakeHttpClient client;
};

TEST_F(ModelFetch, ResumesADroppedTransferFromTheBytesOnDisk) {
    client.answers["http://storage/weights"].dropAfter = 3;
    const FetchOutcome outcome = fetch();
    ASSERT_EQ(outcome.status, kFetchOk) << outcome.message;
    EXPECT_EQ(storageRequests(), (std::vector<std::string>{"FETCH http://storage/weights @0",
                                                           "FETCH http://storage/weights @3",
                                                           "FETCH http://storage/weights @6"}));
    const fs::path snapshot = repository() / "snapshots" / kListedCommit;
    EXPECT_EQ(outcome.snapshot, snapshot.string());
    EXPECT_EQ(read(snapshot / "model.bin"), "weights!");
    EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs") / kWeightsHash);
    EXPECT_EQ(read(snapshot / "config.json"), "{}\n");
    EXPECT_EQ(read(repository() / "refs" / "main"), kListedCommit);
}

TEST_F(ModelFetch, RefusesBytesThatDoNotMatchTheirHash) {
    client.answers["http://storage/weights"].body = "weights?";
    const FetchOutcome outcome = fetch();
    EXPECT_EQ(outcome.status, kFetchHashMismatch);
    EXPECT_EQ(outcome.message,
              std::string("model.bin: the download does not match its hash ") + kWeightsHash);
    EXPECT_FALSE(fs::exists(repository() / "blobs" / kWeightsHash));
    EXPECT_FALSE(fs::exists(repository() / "blobs" / (std::string(kWeightsHash) + ".incomplete")));
    EXPECT_FALSE(fs::exists(repository() / "refs" / "main"));
}

TEST_F(ModelFetch, GivesUpWhenRetriesBringNoBytes) {
    client.answers.erase("http://storage/weights");
    const FetchOutcome outcome = fetch();
    EXPECT_EQ(outcome.status, kFetchUnreachable);
    EXPECT_EQ(outcome.message, "model.bin: Could not connect to server");
    EXPECT_EQ(storageRequests().size(), static_cast<std::size_t>(kFetchAttempts));
}

// Without X-Linked-Size, the redirect's own Content-Length says nothing of the file: the
// end of the transfer does, and the hash checks what came.
TEST_F(ModelFetch, WithoutALinkedSizeTheTransferEndDecides) {
    auto& headers = client
                        .answers[std::string(kEndpoint) + "/owner/model/resolve/" + kListedCommit +
                                 "/model.bin"]
                        .response.headers;
    headers.erase("x-linked-size");
    headers["content-length"] = "123";
    const FetchOutcome outcome = fetch();
    ASSERT_EQ(outcome.status, kFetchOk) << outcome.message;
    EXPECT_EQ(read(repository() / "snapshots" / kListedCommit / "model.bin"), "weights!");
}

TEST_F(ModelFetch, NamesOnlyTheFilesAsked) {
    request.files = {"config.json"};
    ASSERT_EQ(fetch().status, kFetchOk);
    EXPECT_TRUE(storageRequests().empty());
    EXPECT_TRUE(fs::is_symlink(repository() / "snapshots" / kListedCommit / "config.json"));
    EXPECT_FALSE(fs::exists(repository() / "snapshots" / kListedCommit / "model.bin"));
}

}  // namespace
}  // namespace info

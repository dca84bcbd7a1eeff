// tessaloop-info: what this installation of the tools can do here (one JSON document on
// standard output), and `fetch`, which downloads a model into the model hub's cache.
//   tessaloop-info [--no-verify]
//   tessaloop-info fetch <owner/name> [--revision <rev>] [<file>...]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/line_output.h"
#include "info/model_fetch.h"
#include "info/report.h"
#include "platform/data_files/data_files.h"
#include "platform/http/http_client.h"
#include "platform/model_hub/hub_cache.h"
#include "platform/system_info/display_probe.h"
#include "platform/system_info/library_versions.h"

namespace {

constexpr int kUsage = 2;
constexpr const char* kUsageLine =
    "Usage: tessaloop-info [--no-verify] | tessaloop-info fetch <owner/name> [--revision <rev>] "
    "[<file>...]";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

int fail(int status, const std::string& message) {
    common::writeLine(STDERR_FILENO, message);
    return status;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

int report(bool verify) {
    info::ReportServices services;
    services.environment = environment;
    const std::string data = platform::data_files::installedDataDirectory();
    services.installedDataFolder = data;
    if (!data.empty()) {
        // <prefix>/share/tessaloop -> <prefix>/bin
        services.binFolder = data.substr(0, data.rfind("/share/tessaloop")) + "/bin";
    }
    services.build =
        info::BuildFacts{TOOLS_VERSION, TOOLS_BUILD_TYPE, TOOLS_COMPILER, TOOLS_SANITIZERS != 0};
    services.libraryVersions = platform::system_info::libraryVersions();
    services.display = [] {
        const auto answers = platform::system_info::probeDisplay();
        return info::DisplayFacts{answers.connects, answers.record};
    };
    services.verifyModels = verify;
    const std::optional<std::string> text = common::json::write(info::capabilitiesReport(services));
    if (!text) {
        return fail(4, "tessaloop-info: the report cannot be written");
    }
    common::writeLine(STDOUT_FILENO, *text);
    return 0;
}

int fetch(const std::vector<std::string>& arguments) {
    info::FetchRequest request;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--revision" && i + 1 < arguments.size()) {
            request.revision = arguments[++i];
        } else if (request.repository.empty()) {
            request.repository = arguments[i];
        } else {
            request.files.push_back(arguments[i]);
        }
    }
    if (request.repository.empty()) {
        return fail(kUsage, kUsageLine);
    }
    const std::optional<std::string> cache = platform::model_hub::hubCacheFolder(environment);
    if (!cache) {
        return fail(info::kFetchCannotWrite,
                    "tessaloop-info: no cache folder: set HF_HUB_CACHE, HF_HOME or HOME");
    }
    request.cacheFolder = *cache;
    request.endpoint = platform::model_hub::hubEndpoint(environment);
    request.token = environment("HF_TOKEN").value_or("");

    // A progress bar on a terminal; one line per finished file otherwise.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    int lastShown = -1;
    const info::FetchProgress progress = [&](const std::string& file, std::uint64_t done,
                                             std::uint64_t total) {
        if (!terminal || total == 0) {
            return;
        }
        const int percent = static_cast<int>(
            std::floor(100.0 * static_cast<double>(done) / static_cast<double>(total)));
        if (percent == lastShown) {
            return;
        }
        lastShown = percent;
        const int filled = percent * 30 / 100;
        const std::string bar = std::string(filled, '#') + std::string(30 - filled, '-');
        std::fprintf(stderr, "\r%s [%s] %3d%% %s/%s MB", file.c_str(), bar.c_str(), percent,
                     megabytes(done).c_str(), megabytes(total).c_str());
        std::fflush(stderr);
    };
    const info::FileDone done = [&](const std::string& file, std::uint64_t bytes, bool fetched) {
        if (terminal && lastShown >= 0) {
            std::fputs("\n", stderr);
            std::fflush(stderr);
        }
        lastShown = -1;
        common::writeLine(STDERR_FILENO,
                          file + ": " + std::to_string(bytes) + " bytes" +
                              (fetched ? ", fetched and checked" : ", already there"));
    };
    std::unique_ptr<platform::http::HttpClient> client = platform::http::makeCurlHttpClient();
    const info::FetchOutcome outcome = info::fetchModel(request, *client, progress, done);
    if (terminal && lastShown >= 0) {
        std::fputs("\n", stderr);
    }
    if (outcome.status != info::kFetchOk) {
        return fail(outcome.status, "tessaloop-info: " + outcome.message);
    }
    common::writeLine(STDOUT_FILENO, outcome.snapshot);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return report(true);
    }
    if (arguments.size() == 1 && arguments[0] == "--no-verify") {
        return report(false);
    }
    if (arguments[0] == "fetch") {
        return fetch(arguments);
    }
    return fail(kUsage, kUsageLine);
}

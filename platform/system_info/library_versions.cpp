#include "platform/system_info/library_versions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <curl/curl.h>
#include <dlib/revision.h>
#include <openssl/crypto.h>
#include <unicode/uversion.h>
#include <xxhash.h>
#include <zlib.h>

#include <opencv2/core/utility.hpp>

extern "C" char* openblas_get_config(void);

namespace platform::system_info {

namespace {

std::string dotted(unsigned version) {
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

}  // namespace

std::map<std::string, std::string> libraryVersions() {
    std::map<std::string, std::string> versions;
    versions["FFmpeg"] = av_version_info();
    versions["libavcodec"] = dotted(avcodec_version());
    versions["libavformat"] = dotted(avformat_version());
    versions["libavutil"] = dotted(avutil_version());
    versions["libswscale"] = dotted(swscale_version());
    versions["libswresample"] = dotted(swresample_version());
    // dlib is linked as a shared library of one release; its headers name it.
    versions["dlib"] =
        std::to_string(DLIB_MAJOR_VERSION) + "." + std::to_string(DLIB_MINOR_VERSION);
    versions["OpenCV"] = cv::getVersionString();
    versions["OpenBLAS"] = openblas_get_config();
    UVersionInfo icu;
    u_getVersion(icu);
    char icuText[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(icu, icuText);
    versions["ICU"] = icuText;
    versions["OpenSSL"] = OpenSSL_version(OPENSSL_VERSION);
    versions["libcurl"] = curl_version_info(CURLVERSION_NOW)->version;
    versions["zlib"] = zlibVersion();
    const unsigned xxh = XXH_versionNumber();
    versions["xxHash"] = std::to_string(xxh / 10000) + "." + std::to_string(xxh / 100 % 100) + "." +
                         std::to_string(xxh % 100);
    return versions;
}

}  // namespace platform::system_info

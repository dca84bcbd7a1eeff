#include "engines/speech/model/cache_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace engines::speech {

namespace {

bool isLowerHex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return !text.empty();
}

struct ContextFreer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

CacheCheck cacheCheckOf(const std::string& path) {
    const std::filesystem::path file(path);
    const std::filesystem::path folder = file.parent_path();
    const bool inSnapshot =
        folder.parent_path().filename() == "snapshots" &&
        folder.parent_path().parent_path().filename().string().starts_with("models--");
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        // No link: a folder of the user's own, unless the cache holds it.
        return {inSnapshot ? CacheCheck::Kind::uncheckable : CacheCheck::Kind::none, {}};
    }
    const std::filesystem::path link(std::string(target, static_cast<std::size_t>(length)));
    const std::string name = link.filename();
    if (!inSnapshot && link.parent_path().filename() != "blobs") {
        return {};  // a link of the user's own to a file of theirs
    }
    if (isLowerHex(name) && name.size() == 64) {
        return {CacheCheck::Kind::digest, {CacheDigest::Kind::sha256, name}};
    }
    if (isLowerHex(name) && name.size() == 40) {
        return {CacheCheck::Kind::digest, {CacheDigest::Kind::gitBlobSha1, name}};
    }
    return {CacheCheck::Kind::uncheckable, {}};
}

bool matchesCacheDigest(std::span<const std::uint8_t> bytes, const CacheDigest& digest) {
    const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
    const bool sha256 = digest.kind == CacheDigest::Kind::sha256;
    if (!context ||
        EVP_DigestInit_ex(context.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
        return false;
    }
    if (!sha256) {
        // A git blob's hash covers a header naming its size.
        const std::string header = "blob " + std::to_string(bytes.size()) + std::string(1, '\0');
        EVP_DigestUpdate(context.get(), header.data(), header.size());
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), value, &size) != 1) {
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[value[i] >> 4];
        hex += kHex[value[i] & 0xf];
    }
    return hex == digest.hex;
}

}  // namespace engines::speech

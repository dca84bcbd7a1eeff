#include "engines/speech/model/cache_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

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

std::optional<CacheDigest> cacheDigestOf(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return std::nullopt;  // no link: a folder of the user's own, not the cache
    }
    const std::string link(target, static_cast<std::size_t>(length));
    const std::string name = link.substr(link.find_last_of('/') + 1);
    if (!isLowerHex(name)) {
        return std::nullopt;
    }
    if (name.size() == 64) {
        return CacheDigest{CacheDigest::Kind::sha256, name};
    }
    if (name.size() == 40) {
        return CacheDigest{CacheDigest::Kind::gitBlobSha1, name};
    }
    return std::nullopt;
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

#include "engines/speech/model/cache_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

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

namespace {

// Feeds `size` bytes, handed out a piece at a time by `read(piece)` (false when they can
// no longer be read), to the digest's hash and compares the result.
template <typename Read>
bool matchesDigest(std::uint64_t size, const CacheDigest& digest, Read read) {
    const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
    const bool sha256 = digest.kind == CacheDigest::Kind::sha256;
    if (!context ||
        EVP_DigestInit_ex(context.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
        return false;
    }
    if (!sha256) {
        // A git blob's hash covers a header naming its size.
        const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
        EVP_DigestUpdate(context.get(), header.data(), header.size());
    }
    const auto update = [&](std::span<const std::uint8_t> piece) {
        return EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
    };
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!read(update) || EVP_DigestFinal_ex(context.get(), value, &length) != 1) {
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[value[i] >> 4];
        hex += kHex[value[i] & 0xf];
    }
    return hex == digest.hex;
}

// The stretch of a file read and hashed at a time.
constexpr std::size_t kHashedStretchBytes = 1 << 20;

}  // namespace

bool matchesCacheDigest(std::span<const std::uint8_t> bytes, const CacheDigest& digest) {
    return matchesDigest(bytes.size(), digest, [&](const auto& update) { return update(bytes); });
}

bool matchesCacheDigest(const MappedFile& file, const CacheDigest& digest) {
    const std::span<const std::uint8_t> bytes = file.bytes();
    return matchesDigest(bytes.size(), digest, [&](const auto& update) {
        std::vector<std::uint8_t> buffer(std::min(bytes.size(), kHashedStretchBytes));
        for (std::size_t at = 0; at < bytes.size(); at += buffer.size()) {
            const std::span<const std::uint8_t> piece =
                bytes.subspan(at, std::min(buffer.size(), bytes.size() - at));
            if (!file.copy(piece, buffer.data()) || !update({buffer.data(), piece.size()})) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace engines::speech

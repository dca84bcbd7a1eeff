#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/digest/digest.h"

namespace platform::digest {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class OpenSslDigest : public Digest {
  public:
    OpenSslDigest(Kind kind, std::uint64_t size) : context_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(context_.get(), kind == Kind::sha256 ? EVP_sha256() : EVP_sha1(),
                          nullptr);
        if (kind == Kind::gitBlobSha1) {
            const std::string header = "blob " + std::to_string(size);
            EVP_DigestUpdate(context_.get(), header.c_str(), header.size() + 1);
        }
    }
    void update(std::span<const std::uint8_t> bytes) override {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    std::string finish() override {
        std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), hash.data(), &length);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += kHex[hash[i] >> 4];
            hex += kHex[hash[i] & 15];
        }
        return hex;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

}  // namespace

std::unique_ptr<Digest> makeDigest(Kind kind, std::uint64_t size) {
    return std::make_unique<OpenSslDigest>(kind, size);
}

std::optional<Kind> kindOfHash(const std::string& hex) {
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    if (hex.size() == 64) {
        return Kind::sha256;
    }
    if (hex.size() == 40) {
        return Kind::gitBlobSha1;
    }
    return std::nullopt;
}

Result<std::string> hashFile(const std::string& path, Kind kind) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return Failure{ec.message()};
    }
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return Failure{std::strerror(errno)};
    }
    const std::unique_ptr<Digest> digest = makeDigest(kind, size);
    std::vector<std::uint8_t> buffer(1 << 20);
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
        digest->update(std::span(buffer.data(), got));
    }
    if (std::ferror(file.get())) {
        return Failure{"read error"};
    }
    return digest->finish();
}

}  // namespace platform::digest

/*
 * Computes SHA-256 through OpenSSL's EVP interface. Each entry point makes its own digest context,
 * feeds it and passes it to Finish to write the hex text. The context is owned by a unique_ptr, so
 * it is freed on every return. Any failure returns 0 and leaves `text` unwritten.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

int Finish(EVP_MD_CTX* context, char text[kSha256TextSize])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A length other than 32 would not fill the 64 digits, so it is treated as a failure.
    if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 32)
        return 0;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    text[64] = '\0';
    return 1;
}

} // namespace

int Sha256Bytes(const uint8_t* data, size_t count, char text[kSha256TextSize])
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data, count) != 1)
        return 0;
    return Finish(context.get(), text);
}

int Sha256File(const char* path, char text[kSha256TextSize])
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DigestContext context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried. Any other read error ends the loop with ok false, and
        // end of file ends it with ok true.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    // The descriptor is closed before finishing, since the digest needs only the context.
    return ok ? Finish(context.get(), text) : 0;
}

#include "tools/kwmeta/Sha256.h"

#include <openssl/evp.h>

std::string sha256Hex(const uint8_t* data, size_t size) {
    // OpenSSL's digest uses the processor's SHA instructions where it has them: a cover
    // of a few hundred kilobytes costs tens of microseconds rather than a millisecond.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr)) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

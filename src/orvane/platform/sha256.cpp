// SHA-256 through OpenSSL; the Windows form is in win32/sha256.cpp.
#include "orvane/platform/sha256.hpp"

#if !defined(_WIN32)
#include <openssl/evp.h>

#include <stdexcept>

namespace orvane::platform {

std::string sha256_hex(std::string_view bytes) {
    // Sized for the largest digest OpenSSL has; len then tells how many bytes were written, 32 for
    // SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be computed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0xAF gives "af" and leading zeros are kept: 0x05 gives
        // "05".
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvane::platform

#endif  // !_WIN32

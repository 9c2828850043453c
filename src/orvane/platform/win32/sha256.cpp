// SHA-256 through the system's BCrypt hash. Built only for Windows.
#if defined(_WIN32)

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "orvane/platform/sha256.hpp"

namespace orvane::platform {

namespace {

// Computes a SHA-256 digest with the system's BCrypt provider and returns it as 64 lowercase hex
// digits. sha256_hex opens the provider, creates a hash, feeds it the input and finishes it, in
// that order. Each status passes through ok, and a failing one ends in failed, which throws with
// the name of the call.
[[noreturn]] void failed(const char* call) {
    throw std::runtime_error(std::string("SHA-256 could not be computed (") + call + ")");
}

bool ok(NTSTATUS s) { return s >= 0; }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        failed("BCryptOpenAlgorithmProvider");
    // Set up only once the provider is open, so a failed open closes nothing. After that, a throw
    // or the return releases the hash before its provider.
    struct Close {
        BCRYPT_ALG_HANDLE alg;
        BCRYPT_HASH_HANDLE hash = nullptr;
        ~Close() {
            if (hash) ::BCryptDestroyHash(hash);
            ::BCryptCloseAlgorithmProvider(alg, 0);
        }
    } close{alg};
    if (!ok(::BCryptCreateHash(alg, &close.hash, nullptr, 0, nullptr, 0, 0))) failed("BCryptCreateHash");
    // Fed in pieces: one call takes at most 4 GiB.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // At most 1 GiB a round: 2.5 GiB goes in as 1, 1 and 0.5.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data()));
        if (!ok(::BCryptHashData(close.hash, data, n, 0))) failed("BCryptHashData");
        rest.remove_prefix(n);
    }
    unsigned char digest[32];
    if (!ok(::BCryptFinishHash(close.hash, digest, sizeof digest, 0))) failed("BCryptFinishHash");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        // High half first: 0xA7 becomes "a7".
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

}  // namespace orvane::platform

#endif  // _WIN32

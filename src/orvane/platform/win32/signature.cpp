// The Authenticode check through Win32. Built only for Windows.
#if defined(_WIN32)

#include "orvane/platform/win32/signature.hpp"

#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "orvane/platform/win32/wide.hpp"

namespace orvane::platform::win32 {

namespace {

// Checks a file's Authenticode signature and reads two names from the signer's certificate.
// file_signature has WinVerifyTrust verify the file and keep its state, copies the names out of
// that state through cert_name, then calls again to close it. The names are read whatever the
// verdict, so a name alone does not mean that the signature is valid.
std::string cert_name(PCCERT_CONTEXT cert, const char* oid) {
    DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), nullptr, 0);
    // The count includes the ending NUL: 1 means that the attribute is absent or empty.
    if (n <= 1) return {};
    std::wstring buf(n, L'\0');
    ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), buf.data(), n);
    buf.resize(n - 1);
    return utf8(buf);
}

}  // namespace

FileSignature file_signature(const std::string& path) {
    const std::wstring wpath = wide(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wpath.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    FileSignature sig;
    sig.status = static_cast<std::uint32_t>(status);
    sig.valid = status == ERROR_SUCCESS;
    // The provider data, signer and certificate belong to this state, so the names must be copied
    // before it is closed.
    if (data.hWVTStateData) {
        CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert && cert->pCert) {
            sig.signer = cert_name(cert->pCert, szOID_COMMON_NAME);
            sig.signer_organization = cert_name(cert->pCert, szOID_ORGANIZATION_NAME);
        }
    }
    // Must be the same data block, as it carries the state handle to release.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return sig;
}

}  // namespace orvane::platform::win32

#endif  // _WIN32

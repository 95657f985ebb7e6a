// The certificate-store subset of crypt32: the local machine's system stores, adding an
// encoded certificate, finding by subject text and deleting.
//
// On the simulated machine the system stores ROOT, TrustedPublisher, CA and MY exist; each
// is the folder <root>/machine/certstores/<NAME>, one DER file per certificate named by
// its SHA-1 thumbprint (upper-case hex) and ".cer". Any user may open and read a store;
// adding or deleting needs an elevated token (E_ACCESSDENIED otherwise). Bytes that are
// not one whole DER X.509 certificate are refused with CRYPT_E_ASN1_BADTAG. Each call
// consults the fault switchboard under its own name with the store name as object.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = uintptr_t;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;  // not simulated: the simulation's own record
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

inline const char* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<const char*>(10);
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x00080007;

inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD E_ACCESSDENIED_CODE = 0x80070005;

// Only CERT_STORE_PROV_SYSTEM_W with a store name (UTF-16) and the LOCAL_MACHINE or
// CURRENT_USER location (both the machine's stores here); OPEN_EXISTING refuses a store
// that does not exist (ERROR_FILE_NOT_FOUND as an HRESULT), otherwise it is created.
HCERTSTORE CertOpenStore(const char* provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// REPLACE_EXISTING replaces a certificate with the same thumbprint; ADD_NEW refuses it
// (CRYPT_E_EXISTS). `out` (may be null) receives a context to free.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* out);
// CERT_FIND_ANY, or CERT_FIND_SUBJECT_STR_W: the certificates whose subject, written as
// its attribute values joined with ", ", contains the text ignoring letter case. `prev`
// (freed by the call) continues after it; the end is null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT prev);
// Deletes the certificate from its store; the context is freed whatever the outcome.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

}  // namespace kv::win

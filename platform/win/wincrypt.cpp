/*
 * Answers certificate-store calls from folders of files. A store handle is a heap record of a name
 * and a folder, and each search reads the disk again, so changes made by other processes show up
 * in the next one. Add and find build a Context through make_context and hand out the CERT_CONTEXT
 * inside it; delete and free get back to the whole record through as_context. Callers own both
 * kinds of object, and a store must stay open until CertDeleteCertificateFromStore has used its
 * contexts.
 */
#include "platform/win/wincrypt.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"

namespace kv::win {

namespace {

namespace fs = std::filesystem;

// Win32 codes in HRESULT form, 0x80070000 | code: 2 gives 0x80070002 and 87 (0x57) gives
// 0x80070057.
constexpr DWORD kFileNotFoundHr = 0x80070002;
constexpr DWORD kInvalidArgHr = 0x80070057;
constexpr const char* kSystemStores[] = {"ROOT", "TrustedPublisher", "CA", "MY"};

struct Store {
  std::string name;  // as the machine spells it
  fs::path dir;
};

// Owns everything a handed-out CERT_CONTEXT points at. Callers hold the address of `pub`, so the
// record stays on the heap and is not copied.
struct Context {
  CERT_CONTEXT pub{};
  std::vector<BYTE> bytes;
  std::string thumbprint;
  fs::path file;
};

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact and
// accented letters still differ by case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

fs::path stores_dir() { return winsim::root() / "machine" / "certstores"; }

std::string sha1_hex(const std::vector<BYTE>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: byte 0xAF becomes "AF", and the 20-byte digest becomes 40 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The subject's attribute values joined with ", "; none when the bytes are not exactly
// one DER certificate.
std::optional<std::string> subject_text(const std::vector<BYTE>& bytes) {
  const unsigned char* p = bytes.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (!cert) return std::nullopt;
  // d2i_X509 moves `p` past what it parsed. If a 900-byte certificate is followed by one more
  // byte, `p` stops at 900 while the end is 901, and the input is refused.
  if (p != bytes.data() + bytes.size()) {
    X509_free(cert);
    return std::nullopt;
  }
  std::string text;
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // An attribute that cannot be converted is left out. A subject with no usable attributes gives
    // an empty string, which still counts as a valid certificate.
    if (len < 0) continue;
    if (!text.empty()) text += ", ";
    text.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return text;
}

// A file that cannot be opened gives an empty vector, which subject_text then rejects.
std::vector<BYTE> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

Context* make_context(Store* store, std::vector<BYTE> bytes, fs::path file) {
  auto* c = new Context;
  c->bytes = std::move(bytes);
  c->thumbprint = sha1_hex(c->bytes);
  c->file = std::move(file);
  c->pub.dwCertEncodingType = X509_ASN_ENCODING;
  // Points into the record's own vector, so `bytes` must not change after this.
  c->pub.pbCertEncoded = c->bytes.data();
  c->pub.cbCertEncoded = static_cast<DWORD>(c->bytes.size());
  c->pub.pCertInfo = c;
  c->pub.hCertStore = store;
  return c;
}

// The simulated context keeps itself in the (otherwise unsimulated) info pointer.
Context* as_context(PCCERT_CONTEXT p) { return static_cast<Context*>(p->pCertInfo); }

// An empty needle matches every text, so a subject search with a null `find_para` accepts every
// certificate.
bool contains_ignoring_case(std::string hay, std::string needle) {
  hay = upper(std::move(hay));
  needle = upper(std::move(needle));
  return hay.find(needle) != std::string::npos;
}

bool wincrypt_fails(std::string_view call, const std::string& object) {
  if (auto code = winsim::fault(call, object)) {
    SetLastError(*code);
    return true;
  }
  return false;
}

}  // namespace

HCERTSTORE CertOpenStore(const char* provider, DWORD encoding, HCRYPTPROV_LEGACY, DWORD flags, const void* para) {
  (void)encoding;
  // Keeps only the location bits: 0x00024000 (local machine plus open-existing) becomes
  // 0x00020000.
  const DWORD location = flags & 0x00FF0000;
  // The provider constant is a small integer cast to a pointer, so it is compared by address and
  // must never be read as a string.
  if (provider != CERT_STORE_PROV_SYSTEM_W || !para ||
      (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER)) {
    SetLastError(kInvalidArgHr);
    return nullptr;
  }
  const auto* wide = static_cast<const WCHAR*>(para);
  size_t n = 0;
  while (wide[n]) ++n;
  const std::string name = utf16_to_utf8_lossy(std::u16string_view(wide, n));
  if (wincrypt_fails("CertOpenStore", name)) return nullptr;
  std::string spelled = name;
  bool known = false;
  for (const char* s : kSystemStores)
    if (upper(s) == upper(name)) known = true, spelled = s;
  std::error_code ec;
  const fs::path dir = stores_dir() / spelled;
  // System stores skip these checks and open even before their folder exists. For other names,
  // elevation is needed only to create the store.
  if (!known && !fs::is_directory(dir, ec)) {
    if (flags & CERT_STORE_OPEN_EXISTING_FLAG) {
      SetLastError(kFileNotFoundHr);
      return nullptr;
    }
    if (!winsim::process_is_elevated()) {
      SetLastError(E_ACCESSDENIED_CODE);
      return nullptr;
    }
  }
  fs::create_directories(dir, ec);
  return new Store{spelled, dir};
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  if (!store) return TRUE;
  auto* s = static_cast<Store*>(store);
  // The handle is freed on the fault path too, so a caller must not close it again after FALSE.
  if (wincrypt_fails("CertCloseStore", s->name)) {
    delete s;
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* out) {
  if (out) *out = nullptr;
  auto* s = static_cast<Store*>(store);
  if (!s || !(encoding & X509_ASN_ENCODING) || (!encoded && size)) {
    SetLastError(kInvalidArgHr);
    return FALSE;
  }
  if (wincrypt_fails("CertAddEncodedCertificateToStore", s->name)) return FALSE;
  std::vector<BYTE> bytes(encoded, encoded + size);
  // Parsing comes before the elevation check, so malformed bytes report CRYPT_E_ASN1_BADTAG to any
  // user.
  if (!subject_text(bytes)) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  if (!winsim::process_is_elevated()) {
    SetLastError(E_ACCESSDENIED_CODE);
    return FALSE;
  }
  // The name comes from the content, so a file that already exists here means the same certificate
  // is already in the store.
  const fs::path file = s->dir / (sha1_hex(bytes) + ".cer");
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  if (exists && disposition == CERT_STORE_ADD_NEW) {
    SetLastError(CRYPT_E_EXISTS);
    return FALSE;
  }
  // With CERT_STORE_ADD_USE_EXISTING and a file already present nothing is written, yet the caller
  // still gets a context built from its own bytes.
  if (!exists || disposition == CERT_STORE_ADD_REPLACE_EXISTING) {
    // Writing aside and renaming keeps a half-written certificate from appearing under its final
    // name. The extension is then ".tmp", so a leftover is ignored by searches. The inner scope
    // closes the stream before the rename.
    const fs::path tmp = file.string() + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!o) {
        SetLastError(0x80070000 | 82);  // cannot make the file
        return FALSE;
      }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
      SetLastError(0x80070000 | 82);
      return FALSE;
    }
  }
  if (out) *out = &make_context(s, std::move(bytes), file)->pub;
  return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT prev) {
  auto* s = static_cast<Store*>(store);
  std::string after;
  if (prev) {
    // Copied first because the next call frees `prev`, which is consumed even when the search then
    // fails.
    after = as_context(prev)->thumbprint;
    CertFreeCertificateContext(prev);
  }
  if (!s || (find_type != CERT_FIND_ANY && find_type != CERT_FIND_SUBJECT_STR_W)) {
    SetLastError(kInvalidArgHr);
    return nullptr;
  }
  if (wincrypt_fails("CertFindCertificateInStore", s->name)) return nullptr;
  std::string needle;
  if (find_type == CERT_FIND_SUBJECT_STR_W && find_para) {
    const auto* wide = static_cast<const WCHAR*>(find_para);
    size_t n = 0;
    while (wide[n]) ++n;
    needle = utf16_to_utf8_lossy(std::u16string_view(wide, n));
  }
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s->dir, ec))
    if (e.path().extension() == ".cer") files.push_back(e.path());
  // Directory order is unspecified; sorting gives the fixed order that resuming needs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Resumes by name, not position: after "3A", the stems "1F" and "3A" are skipped and "C0" is
    // next, even if "3A" has been deleted meanwhile. This relies on files being named by their
    // thumbprint.
    if (!after.empty() && f.stem().string() <= after) continue;
    auto bytes = read_bytes(f);
    const auto subject = subject_text(bytes);
    if (!subject) continue;
    if (find_type == CERT_FIND_SUBJECT_STR_W && !contains_ignoring_case(*subject, needle)) continue;
    return &make_context(s, std::move(bytes), f)->pub;
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  if (!context) {
    SetLastError(kInvalidArgHr);
    return FALSE;
  }
  Context* c = as_context(context);
  const auto* s = static_cast<Store*>(c->pub.hCertStore);
  // The store name and path are copied out because the context is freed before the checks below.
  const std::string store_name = s ? s->name : std::string();
  const fs::path file = c->file;
  delete c;
  if (wincrypt_fails("CertDeleteCertificateFromStore", store_name)) return FALSE;
  if (!winsim::process_is_elevated()) {
    SetLastError(E_ACCESSDENIED_CODE);
    return FALSE;
  }
  std::error_code ec;
  // A file that is already gone is not an error for fs::remove, so deleting it twice succeeds.
  fs::remove(file, ec);
  if (ec) {
    SetLastError(0x80070005);
    return FALSE;
  }
  return TRUE;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context) delete as_context(context);
  return TRUE;
}

}  // namespace kv::win

// Signers of a loader through libcrypto: each signature's signer certificate is found by its
// issuer and serial, its chain is followed through the certificates the signature carries (a
// bounded number of steps), and each step is compared with the trusted CAs by the certificate
// itself: the same DER, or a certificate whose signature the CA's own key verifies.
#include "boot_check/signers.hpp"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "boot_check/secureboot_data.hpp"

namespace vessik::boot_check {
namespace {

// Longer chains than this are not met in practice; the bound keeps a crafted loop finite.
constexpr int max_chain = 8;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string common_name(const X509_NAME* name) {
    if (!name) return {};
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

X509Ptr parse_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The trusted CA `cert` is, or was issued by (its signature verified by the CA's key).
const TrustedCertificate* trusted_by(X509* cert, std::span<const TrustedCertificate> trusted,
                                     const std::vector<X509Ptr>& parsed) {
    for (std::size_t i = 0; i < trusted.size(); ++i) {
        X509* ca = parsed[i].get();
        if (!ca) continue;
        if (X509_cmp(cert, ca) == 0) return &trusted[i];
        if (X509_check_issued(ca, cert) == X509_V_OK) {
            EVP_PKEY* key = X509_get0_pubkey(ca);
            if (key && X509_verify(cert, key) == 1) return &trusted[i];
        }
    }
    return nullptr;
}

std::optional<Signer> signer_of(std::span<const std::byte> der,
                                std::span<const TrustedCertificate> trusted,
                                const std::vector<X509Ptr>& parsed) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const std::unique_ptr<PKCS7, Pkcs7Free> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return std::nullopt;
    STACK_OF(X509)* certs = p7->d.sign->cert;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return std::nullopt;
    const PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    if (!info->issuer_and_serial) return std::nullopt;
    X509* at = certs ? X509_find_by_issuer_and_serial(certs, info->issuer_and_serial->issuer,
                                                      info->issuer_and_serial->serial)
                     : nullptr;
    if (!at) return Signer{common_name(info->issuer_and_serial->issuer), nullptr};
    for (int step = 0; step < max_chain; ++step) {
        if (const auto* ca = trusted_by(at, trusted, parsed)) return Signer{ca->name, ca};
        X509* issuer = nullptr;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* candidate = sk_X509_value(certs, i);
            if (candidate != at && X509_check_issued(candidate, at) == X509_V_OK) {
                issuer = candidate;
                break;
            }
        }
        if (!issuer) break;
        at = issuer;
    }
    return Signer{common_name(X509_get_issuer_name(at)), nullptr};
}

}  // namespace

std::vector<Signer> signers_of(const std::vector<std::span<const std::byte>>& signatures,
                               std::span<const TrustedCertificate> trusted) {
    std::vector<X509Ptr> parsed;
    for (const auto& t : trusted) parsed.push_back(parse_certificate(t.der));
    std::vector<Signer> out;
    for (const auto& der : signatures)
        if (auto signer = signer_of(der, trusted, parsed)) out.push_back(std::move(*signer));
    return out;
}

}  // namespace vessik::boot_check

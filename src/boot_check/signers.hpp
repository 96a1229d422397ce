// Who signed an EFI loader, as the firmware would see it: for each signature of the certificate
// table, the Microsoft CA of the firmware's db the chain leads to, found by the certificate
// itself (the same DER, or a chain certificate whose signature that CA's key verifies), never by
// a name a signer could choose.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vessik::boot_check {

struct TrustedCertificate;

struct Signer {
    std::string name;                   // the trusted CA's common name, else the top's issuer CN
    const TrustedCertificate* trusted;  // the CA it leads to, or null
};

// One entry per signature that parses as PKCS#7 signed data; an entry that does not parse is
// left out.
std::vector<Signer> signers_of(const std::vector<std::span<const std::byte>>& signatures,
                               std::span<const TrustedCertificate> trusted);

}  // namespace vessik::boot_check

/*
 * ImageSignature: whether an image comes from a maker the run trusts. The
 * signature (IMAGE.minisig beside IMAGE) covers the whole file, its info
 * block included; the check reads the file in pieces. Every path that writes
 * a device asks this first, and refuses anything but Verified unless the
 * operator asked for an unsigned image.
 */
#ifndef FIRMWARE_IMAGESIGNATURE_H
#define FIRMWARE_IMAGESIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TrustedKeys.h"

// The largest image there is (a module's flash is far smaller): a download,
// a signed file or a reply beyond it is refused.
const size_t kMaxImageBytes = 64u * 1024u * 1024u;

struct SignatureCheck {
    enum Result {
        Verified,  // signed by a trusted key, the file and its trusted comment intact
        Missing,   // no signature file
        Malformed, // a signature file that is not one
        Untrusted, // signed by a key the run does not trust
        Mismatch,  // the signature does not match the file (changed after signing)
    };
    Result result = Missing;
    std::string keyId;          // the signing key's id, when the signature names one
    std::string keySource;      // the trusted key file that verified it
    std::string trustedComment; // what the maker wrote, when verified
    std::string detail;         // why it failed

    bool Ok() const { return result == Verified; }
    // One line for the operator: what is wrong with image and how to proceed.
    std::string Message(const std::string& image) const;
};

// The signature file of an image: IMAGE.minisig.
std::string SignaturePath(const std::string& image);

// Checks image against signatureFile with the trusted keys.
SignatureCheck CheckImageSignature(const std::string& image, const std::string& signatureFile, const TrustedKeys& keys);
// The same for an image held in memory (see ImageFile): what is checked is what is used.
SignatureCheck CheckImageSignature(const std::vector<uint8_t>& image, const std::string& signatureFile,
                                   const TrustedKeys& keys);

#endif

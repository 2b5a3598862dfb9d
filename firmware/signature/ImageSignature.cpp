/*
 * ImageSignature: the check of an image's signature, and what it says.
 */
#include "ImageSignature.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "Minisign.h"

namespace {

// Checks an image against its minisign signature file. The checks run in a fixed order: the file
// must exist, be readable and small enough, parse, name a trusted key, and verify. The first
// failing step sets the result (Missing, Malformed, Untrusted or Mismatch), and only a full pass
// gives Verified. The two CheckImageSignature overloads differ only in the verifier they pass in,
// one reading the image file by path and one checking bytes already in memory. Message turns a
// result into the text shown to the operator.
const size_t kMaxSignatureFile = 4096;

} // namespace

// "7.deze" gives "7.deze.minisig".
std::string SignaturePath(const std::string& image) {
    return image + ".minisig";
}

namespace {

// The check with what verifies the image's bytes against one key left to verify.
SignatureCheck
checkSignature(const std::string& signatureFile, const TrustedKeys& keys,
               const std::function<bool(const MinisignSignature&, const MinisignPublicKey&, std::string&)>& verify) {
    SignatureCheck check;
    struct stat info;
    // Any stat failure counts as Missing, not only a file that does not exist.
    if (stat(signatureFile.c_str(), &info) != 0) {
        check.result = SignatureCheck::Missing;
        return check;
    }
    std::string text;
    {
        std::ifstream in(signatureFile, std::ios::binary);
        // Reads one byte past the limit. If 4097 bytes arrive the file is too large, so the text
        // is cleared and the result is Malformed, while exactly 4096 bytes are accepted.
        char buffer[kMaxSignatureFile + 1];
        in.read(buffer, sizeof buffer);
        // A short file sets only eof and fail, not bad, so it passes this test.
        if (!in.bad() && static_cast<size_t>(in.gcount()) <= kMaxSignatureFile)
            text.assign(buffer, static_cast<size_t>(in.gcount()));
        else
            text.clear();
    }
    MinisignSignature signature;
    // A detail set by the parser is kept; the fallback text covers empty, unreadable and oversized
    // files.
    if (text.empty() || !Minisign_ParseSignature(text, signature, check.detail)) {
        if (check.detail.empty()) check.detail = "unreadable or too large";
        check.result = SignatureCheck::Malformed;
        return check;
    }
    // Set before the trust lookup so that the Untrusted message can name the key.
    check.keyId = Minisign_KeyIdText(signature.id);
    const MinisignPublicKey* key = keys.Find(signature.id);
    if (!key) {
        check.result = SignatureCheck::Untrusted;
        return check;
    }
    if (!verify(signature, *key, check.detail)) {
        check.result = SignatureCheck::Mismatch;
        return check;
    }
    check.result = SignatureCheck::Verified;
    // The key source and trusted comment are filled in only for a verified signature.
    check.keySource = key->source;
    check.trustedComment = signature.trustedComment;
    return check;
}

} // namespace

SignatureCheck CheckImageSignature(const std::string& image, const std::string& signatureFile,
                                   const TrustedKeys& keys) {
    return checkSignature(
        signatureFile, keys,
        [&image](const MinisignSignature& signature, const MinisignPublicKey& key, std::string& error) {
            // Reads the image from its path, up to kMaxImageBytes.
            return Minisign_VerifyFile(signature, key, image, kMaxImageBytes, error);
        });
}

SignatureCheck CheckImageSignature(const std::vector<uint8_t>& image, const std::string& signatureFile,
                                   const TrustedKeys& keys) {
    return checkSignature(
        signatureFile, keys,
        [&image](const MinisignSignature& signature, const MinisignPublicKey& key, std::string& error) {
            // Verifies exactly the bytes the caller holds, so bytes read once by ReadImageFile are
            // the bytes checked.
            return Minisign_VerifyBytes(signature, key, image.data(), image.size(), error);
        });
}

std::string SignatureCheck::Message(const std::string& image) const {
    // Appended only to the Missing and Malformed messages; the other refusals do not offer
    // -UNSIGNED.
    const std::string unsigned_ = "; to flash an image of your own that no maker signed, add -UNSIGNED";
    switch (result) {
    case Verified:
        return "Signature of " + image + " verified (key " + keyId + ", " + keySource +
               "); trusted comment: " + trustedComment;
    case Missing:
        return "Refused: " + image + " has no signature (" + SignaturePath(image) +
               "). Download the build again with -G" + unsigned_;
    case Malformed:
        return "Refused: the signature " + SignaturePath(image) + " is malformed (" + detail +
               "). Download the build again with -G" + unsigned_;
    case Untrusted:
        return "Refused: " + image + " is signed by key " + keyId +
               ", which this host does not trust. Trust the maker's key by copying its public key file into " +
               TrustedKeys::kAdminDirectory + "/, or name it for one run with -TRUST FILE";
    case Mismatch:
        return "Refused: the signature of " + image + " does not match it (" + detail +
               "): the image was changed after it was signed. Download the build again with -G";
    }
    // Reached only for a result value that none of the cases names.
    return "Refused: " + image;
}

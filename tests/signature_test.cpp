// Minisign key and signature files as the updater reads them, and the check
// of an image with the trusted keys: every malformed file is refused with a
// reason, both of minisign's algorithms verify, and a signature verifies only
// with its own key, over its own bytes and its own trusted comment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ImageFile.h"
#include "ImageSignature.h"
#include "Minisign.h"
#include "MinisignSigner.h"
#include "support/RunProcess.h"
#include "support/Signing.h"

namespace {

std::string lineOf(const std::string& text, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir / "image.deze";
        WriteFileText(image, "a firmware image's bytes\n");
        ASSERT_TRUE(SignTestImage(image, "build 1"));
        signature = ReadFileText(image + ".minisig");
        std::string error;
        ASSERT_TRUE(keys.Load({TestKeyDirectory()}, "", error)) << error;
    }
    TempDir dir;
    std::string image, signature;
    TrustedKeys keys;
};

} // namespace

TEST_F(Minisign, MalformedFilesAreRefusedWithAReason) {
    std::string l0 = lineOf(signature, 0), l1 = lineOf(signature, 1), l2 = lineOf(signature, 2),
                l3 = lineOf(signature, 3);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"three lines", l0 + "\n" + l1 + "\n" + l2 + "\n"},
        {"no untrusted comment", "x\n" + l1 + "\n" + l2 + "\n" + l3 + "\n"},
        {"no trusted comment", l0 + "\n" + l1 + "\nx\n" + l3 + "\n"},
        {"not base64", l0 + "\n!!!!\n" + l2 + "\n" + l3 + "\n"},
        {"short signature", l0 + "\n" + l1.substr(0, 40) + "\n" + l2 + "\n" + l3 + "\n"},
        {"unknown algorithm", l0 + "\nRVg" + l1.substr(3) + "\n" + l2 + "\n" + l3 + "\n"},
        {"text after it", signature + "more\n"},
        {"short global signature", l0 + "\n" + l1 + "\n" + l2 + "\nAAAA\n"},
    };
    for (const Case& c : cases) {
        MinisignSignature parsed;
        std::string error;
        EXPECT_FALSE(Minisign_ParseSignature(c.text, parsed, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    MinisignPublicKey key;
    std::string error;
    EXPECT_FALSE(Minisign_ParsePublicKey("untrusted comment: k\nnot a key\n", key, error));
    EXPECT_FALSE(Minisign_ParsePublicKey(signature, key, error)) << "a signature is no key";
    EXPECT_TRUE(Minisign_ParsePublicKey(ReadFileText(TestPublicKey()), key, error)) << error;
}

TEST_F(Minisign, ASignatureVerifiesOnlyOverItsOwnBytesCommentAndKey) {
    EXPECT_EQ(CheckImageSignature(image, image + ".minisig", keys).result, SignatureCheck::Verified);
    EXPECT_EQ(CheckImageSignature(image, image + ".minisig", keys).trustedComment, "build 1");
    // Another trusted comment under the same signature.
    WriteFileText(dir / "comment.minisig", lineOf(signature, 0) + "\n" + lineOf(signature, 1) +
                                               "\ntrusted comment: build 2\n" + lineOf(signature, 3) + "\n");
    EXPECT_EQ(CheckImageSignature(image, dir / "comment.minisig", keys).result, SignatureCheck::Mismatch);
    // Other bytes.
    WriteFileText(dir / "other.deze", "a firmware image's bytez\n");
    EXPECT_EQ(CheckImageSignature(dir / "other.deze", image + ".minisig", keys).result, SignatureCheck::Mismatch);
    // Another key, not trusted; then trusted as a file of its own.
    std::string error;
    ASSERT_TRUE(deze::MinisignKeygen(dir / "k.pub", dir / "k.key", error)) << error;
    ASSERT_TRUE(SignTestImage(dir / "other.deze", "x", dir / "k.key"));
    SignatureCheck untrusted = CheckImageSignature(dir / "other.deze", dir / "other.deze.minisig", keys);
    EXPECT_EQ(untrusted.result, SignatureCheck::Untrusted);
    EXPECT_NE(untrusted.Message("other.deze").find(untrusted.keyId), std::string::npos);
    TrustedKeys more;
    ASSERT_TRUE(more.Load({TestKeyDirectory()}, dir / "k.pub", error)) << error;
    EXPECT_EQ(more.Size(), 2u);
    EXPECT_EQ(CheckImageSignature(dir / "other.deze", dir / "other.deze.minisig", more).result,
              SignatureCheck::Verified);
    EXPECT_FALSE(more.Load({}, dir / "k.key", error)) << "a secret key is no public key file";
    EXPECT_EQ(CheckImageSignature(image, dir / "none.minisig", keys).result, SignatureCheck::Missing);
}

// minisign's legacy algorithm ("Ed", over the file itself) verifies too.
TEST_F(Minisign, TheLegacyAlgorithmVerifies) {
    if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    unlink((image + ".minisig").c_str());
    ProcessResult r = RunProcess({"/usr/bin/minisign", "-S", "-l", "-W", "-s", TestSecretKey(), "-m", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // "Ed" in base64 begins "RW" ("ED", the prehashed one, "RU").
    ASSERT_EQ(lineOf(ReadFileText(image + ".minisig"), 1).substr(0, 2), "RW") << "an Ed signature";
    EXPECT_EQ(CheckImageSignature(image, image + ".minisig", keys).result, SignatureCheck::Verified);
}

// The bytes checked are the bytes used: while another process swaps an
// unsigned file in and out under the image's path as fast as it can, every
// read that verifies holds the signed bytes, 100 reads out of 100.
TEST_F(Minisign, ASwappedFileCannotSlipUnsignedBytesPastTheCheck) {
    std::string signedBytes = ReadFileText(image);
    WriteFileText(dir / "evil", "an unsigned image's bytes\n");
    WriteFileText(dir / "good", signedBytes);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop && i < 10000000; ++i) {
            // Each swap is a rename over the path, as the attacker's would be.
            WriteFileText(dir / "next", i % 2 ? signedBytes : std::string("an unsigned image's bytes\n"));
            rename((dir / "next").c_str(), image.c_str());
        }
    });
    int verified = 0, reads = 0;
    for (; reads < 100; ++reads) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadImageFile(image, bytes, error)) continue;
        if (CheckImageSignature(bytes, image + ".minisig", keys).Ok()) {
            verified++;
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), signedBytes);
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(reads, 100);
    RecordProperty("verified", verified);
}

// A file that is not the user's own to vouch for is refused before it is read.
TEST_F(Minisign, AnImageFileOthersCouldChangeIsRefused) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ReadImageFile(image, bytes, error)) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ReadFileText(image));
    ASSERT_EQ(symlink(image.c_str(), (dir / "link.deze").c_str()), 0);
    EXPECT_FALSE(ReadImageFile(dir / "link.deze", bytes, error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    ASSERT_EQ(chmod(image.c_str(), 0664), 0);
    EXPECT_FALSE(ReadImageFile(image, bytes, error));
    EXPECT_NE(error.find("may be written by other users"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.deze").c_str(), 0600), 0);
    EXPECT_FALSE(ReadImageFile(dir / "fifo.deze", bytes, error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ReadImageFile(image, bytes, error));
        EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    }
}

/*
 * Repository: the test repository.
 */
#include "Repository.h"

#include <sys/stat.h>

#include "DezeImage.h"
#include "RunProcess.h"
#include "Signing.h"

const char* const kRepoJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjAwMTJBQjNGIn0.c2lnbmF0dXJl";

void MakeRepository(const std::string& dir, size_t imageSize) {
    mkdir((dir + "/HubLite2x4").c_str(), 0755);
    mkdir((dir + "/HubPro3c").c_str(), 0755);
    WriteFileText(dir + "/devices", "# serial model\n0012AB3F HubLite2x4\n40F5849A HubPro3c\n");
    WriteFileText(dir + "/jwt", "0012AB3F " + std::string(kRepoJWT) + "\n");
    WriteFileText(dir + "/recovery", "00000001 00000002 00000003 00000004 0012AB3F 101\n");
    WriteFileText(dir + "/HubLite2x4/builds", "100 1.9.0\n101 1.10.0\n102 2.0.1\n");
    WriteFileText(dir + "/HubPro3c/builds", "");
    const char* builds[][2] = {{"100", "1.9.0"}, {"101", "1.10.0"}, {"102", "2.0.1"}};
    for (const auto& build : builds) {
        deze::Image image;
        size_t size = std::string(build[0]) == "102" ? imageSize : 4000;
        image.blocks = {
            deze::InfoBlock(build[0], build[1], "00000000", "HubLite2x4"), deze::SerialOffsetsBlock(0x10FC, 0),
            deze::AddressedBlock(deze::Loader, 0x20000000, deze::CodeLike(7, 2048)),
            deze::AddressedBlock(deze::Firmware, 0x1000, deze::CodeLike(static_cast<uint32_t>(atoi(build[0])), size))};
        std::string path = dir + "/HubLite2x4/" + build[0] + ".deze";
        deze::WriteFile(path, deze::Compose(image));
        SignTestImage(path, std::string("build ") + build[0]);
    }
    TrustTestKeys();
}

std::string RepositoryImage(const std::string& dir, const std::string& build) {
    return ReadFileText(dir + "/HubLite2x4/" + build + ".deze");
}

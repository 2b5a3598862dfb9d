/*
 * FirmwareRepository: the builds, devices, recovery entries and tokens that
 * the reference update server serves, read from a directory:
 *
 *   REPO/devices          "SERIAL MODEL" per line: which device is which model
 *   REPO/recovery         "W0 W1 W2 W3 SERIAL BUILD" per line: bootloader fingerprints
 *   REPO/jwt              "SERIAL TOKEN" per line
 *   REPO/MODEL/builds     "BUILD VERSION" per line, in the order the server lists them
 *   REPO/MODEL/latest     the build reported as current (default: the last one listed)
 *   REPO/MODEL/firmware   the firmware text reported with it (default: the model name)
 *   REPO/MODEL/BUILD.deze the image of each build
 *   REPO/MODEL/BUILD.deze.minisig  its minisign signature, when the maker signed it
 *
 * Serial numbers and fingerprint words are hexadecimal; "#" starts a comment.
 * The directory is read afresh for every request, so a mirror can be updated
 * while the server runs.
 */
#ifndef SIM_FIRMWAREREPOSITORY_H
#define SIM_FIRMWAREREPOSITORY_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class FirmwareRepository {
  public:
    explicit FirmwareRepository(std::string root) : m_root(std::move(root)) {}

    // The model of a device, or nothing for a serial number it does not know.
    std::optional<std::string> ModelOf(uint32_t serial) const;
    // (build, version) pairs of a model, in listing order.
    std::vector<std::pair<std::string, std::string>> Builds(const std::string& model) const;
    std::string Latest(const std::string& model) const;
    std::string FirmwareText(const std::string& model) const;
    // The image of a build, or nothing.
    std::optional<std::string> Image(const std::string& model, const std::string& build) const;
    // The lines of a build's signature file, or nothing when the build has none.
    std::optional<std::vector<std::string>> Signature(const std::string& model, const std::string& build) const;
    // (serial, build) for a fingerprint.
    std::optional<std::pair<uint32_t, uint32_t>> Recovery(const uint32_t words[4]) const;
    std::optional<std::string> Token(uint32_t serial) const;

    const std::string& Root() const { return m_root; }

  private:
    // Non-comment lines of a file, split into words.
    std::vector<std::vector<std::string>> Lines(const std::string& relative) const;

    std::string m_root; // the repository directory
};

#endif

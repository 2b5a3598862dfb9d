/*
 * Repository: a firmware repository for the reference update server, made
 * for a test: device 0012AB3F is a HubLite2x4 with builds 100 (1.9.0),
 * 101 (1.10.0) and 102 (2.0.1, the latest), device 40F5849A a HubPro3c with
 * no builds, a JWT for 0012AB3F and a recovery entry for the fingerprint
 * 00000001 00000002 00000003 00000004.
 */
#ifndef TESTS_REPOSITORY_H
#define TESTS_REPOSITORY_H

#include <cstddef>
#include <string>
#include <vector>

extern const char* const kRepoJWT;

// Writes the repository into dir; imageSize is the firmware payload of build 102.
void MakeRepository(const std::string& dir, size_t imageSize = 4000);
// The bytes of a build's image as the repository holds them.
std::string RepositoryImage(const std::string& dir, const std::string& build);

#endif

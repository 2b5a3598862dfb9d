/*
 * ImageFile: an image read once, whole, into memory. The bytes a signature
 * is checked over are the bytes parsed and sent to a device: nothing opens
 * the file a second time, so nobody can swap it between the check and the
 * write. A file another user owns or may write, a symbolic link or anything
 * but a regular file is refused before it is read.
 */
#ifndef FIRMWARE_IMAGEFILE_H
#define FIRMWARE_IMAGEFILE_H

#include <cstdint>
#include <string>
#include <vector>

// Reads the image at path into bytes; false with a reason for the operator.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

#endif

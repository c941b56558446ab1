// SHA-256 digests of images and dumps, as 64 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSha256TextSize = 65;   // 64 digits and the terminator

// Digest of `count` bytes. Returns 0 when the digest could not be made.
int Sha256Bytes(const uint8_t* data, size_t count, char text[kSha256TextSize]);
// Digest of a whole file. Returns 0 when it cannot be read.
int Sha256File(const char* path, char text[kSha256TextSize]);

#pragma once
// SHA-256 (FIPS 180-4) of a byte string, as 64 lower-case hex digits. The tests' own, so that
// the checksums of the codec's outputs are checked on every target, the cross build without
// Qt or any library included.

#include <cstddef>
#include <string>
#include <vector>

std::string sha256_hex(const unsigned char* bytes, std::size_t length);

inline std::string sha256_hex(const std::vector<unsigned char>& bytes)
{
    return sha256_hex(bytes.data(), bytes.size());
}

inline std::string sha256_hex(const std::string& text)
{
    return sha256_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The token that guards the table server once it listens beyond loopback: made at start from the
// operating system's random source, or read from a file that only its owner may read. The main thread.
#pragma once

#include <string>

namespace orvex::sim {

/// 24 bytes from getrandom(2) (192 bits), as 48 lowercase hex digits: safe in a URL, a cookie and a
/// header as it is. Throws std::runtime_error if the random source fails.
std::string MakeAccessToken();

/// The token in `path`: its first line without the whitespace around it. Throws std::runtime_error
/// saying what is wrong and what to do: the file cannot be opened, group or others may read it, or the
/// token is not 16 to 256 characters of A-Z a-z 0-9 - . _ ~ (characters that pass unescaped in a URL,
/// a cookie and a header).
std::string ReadAccessTokenFile(const std::string& path);

}  // namespace orvex::sim

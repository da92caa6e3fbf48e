#pragma once
// Checks and the file writing of a downloaded update package.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace valkyn {

// A package name that is safe as a file name and inside the installer's commands: 1 to 128
// characters, only ASCII letters, digits, '.', '-', '_' and blanks, not starting with '.'.
bool isPlainPackageName(std::string_view name);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits; empty if the digest cannot be made.
std::string sha256Hex(const char* data, std::size_t size);

// True when `expected` is the SHA-256 text of the bytes, letter case ignored; an empty
// `expected` never matches.
bool packageHashMatches(const char* data, std::size_t size, std::string_view expected);

// Writes the bytes to `target` through a temporary file in the same folder, in pieces of at most
// `pieceSize` bytes, calling `afterPiece` with each piece's length once it is written. Every write
// and the close are checked; the temporary file is renamed to `target` only when all of it is on
// disk, and removed on any failure (the target is then left as it was). `why`, when given,
// receives the reason of a failure with the system's error text.
bool writePackageFile(const std::string& target, const char* data, std::size_t size, std::size_t pieceSize,
                      const std::function<void(std::size_t)>& afterPiece, std::string* why = nullptr);

// Writes all the bytes to the descriptor, going on after EINTR and short writes. False with errno
// set (EIO when the system wrote nothing without saying why) when a write fails.
bool writeAllBytes(int fd, const char* data, std::size_t size);

} // namespace valkyn

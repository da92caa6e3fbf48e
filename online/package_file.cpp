/*
 * Checks an update package's name and SHA-256 hash text, and writes its bytes into place.
 * writePackageFile creates a temporary file beside the target and writes it piece by piece through
 * writeAllBytes, reporting each piece to the callback. It then closes the file and renames it over
 * the target; any failure removes it instead.
 */
#include "online/package_file.h"

#include "online/machine_uid.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace valkyn {

namespace {

constexpr std::size_t MaxPackageNameLength = 128;

bool allowedNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ' ';
}

} // namespace

bool writeAllBytes(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A zero-byte write with bytes still left would otherwise loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool isPlainPackageName(std::string_view name)
{
    // The leading-dot rule rejects ".", ".." and hidden names.
    if (name.empty() || name.size() > MaxPackageNameLength || name.front() == '.')
        return false;
    for (char c : name)
        if (!allowedNameCharacter(c))
            return false;
    return true;
}

std::string sha256Hex(const char* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const char empty = 0;
    // With no bytes, a pointer to a static byte is passed so that a null data pointer never
    // reaches EVP_Digest.
    if (EVP_Digest(size ? data : &empty, size, digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return toLowerHex(digest, length);
}

bool packageHashMatches(const char* data, std::size_t size, std::string_view expected)
{
    if (expected.empty())
        return false;
    const std::string actual = sha256Hex(data, size);
    // Equal lengths are required because strncasecmp compares only actual.size() characters; a
    // shorter or longer expected text never matches.
    return !actual.empty() && actual.size() == expected.size() &&
           ::strncasecmp(actual.data(), expected.data(), actual.size()) == 0;
}

bool writePackageFile(const std::string& target, const char* data, std::size_t size, std::size_t pieceSize,
                      const std::function<void(std::size_t)>& afterPiece, std::string* why)
{
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    if (target.empty() || pieceSize == 0) {
        reason = "no file name";
        return false;
    }
    std::vector<char> temporary(target.begin(), target.end());
    const char suffix[] = ".partXXXXXX";
    // mkostemp replaces the six X's in place, so the name needs a writable, terminated buffer;
    // keeping it in the target's folder lets rename stay within one file system.
    temporary.insert(temporary.end(), suffix, suffix + sizeof suffix); // with the terminator
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot create a file next to " + target + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    try {
        for (std::size_t written = 0; ok && written < size;) {
            // For size 10 and pieceSize 4, the pieces are 4, 4 and 2.
            const std::size_t piece = std::min(pieceSize, size - written);
            ok = writeAllBytes(fd, data + written, piece);
            if (ok) {
                written += piece;
                if (afterPiece)
                    afterPiece(piece);
            } else {
                reason = "cannot write " + target + ": " + std::strerror(errno);
            }
        }
    } catch (const std::exception& e) {
        // An exception, such as one thrown by afterPiece, ends the loop, and the file is still
        // closed and removed.
        ok = false;
        reason = e.what();
    }
    // A close failure sets the reason only when nothing failed earlier, so the first reason is
    // kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = "cannot write " + target + ": " + std::strerror(errno);
    }
    if (ok && std::rename(temporary.data(), target.c_str()) != 0) {
        ok = false;
        reason = "cannot put " + target + " in place: " + std::strerror(errno);
    }
    if (!ok)
        ::unlink(temporary.data());
    return ok;
}

} // namespace valkyn

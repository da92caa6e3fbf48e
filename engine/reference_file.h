#pragma once
// The reference file of a loop test, read piece by piece as the comparison advances. It is never
// mapped: another program may shorten the file during a test, and a mapping would then fault on
// the missing pages; a read just comes back short. Each comparison holds its own.
#include <cstdint>
#include <memory>
#include <string>

namespace valkyn {

class ReferenceFile {
public:
    enum class Error { None, Open, Empty };

    // Null with the reason in error (and the thread's last error set) when the file cannot be used.
    static std::unique_ptr<ReferenceFile> open(const std::u16string& path, Error& error);
    ~ReferenceFile();
    ReferenceFile(const ReferenceFile&) = delete;
    ReferenceFile& operator=(const ReferenceFile&) = delete;

    // The size when the file was opened: the bytes a test compares.
    std::uint64_t size() const { return size_; }
    // Reads count bytes from offset into out. False when fewer could be read (the file has been
    // shortened or cannot be read any more; last error set).
    bool read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

private:
    ReferenceFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

} // namespace valkyn

#pragma once
// A file that received bytes are appended to: opened for reading and writing, created when missing,
// never truncated, positioned at its end; bytes are gathered into batches before they are written.
// Failures leave the reason in the thread's last error (platform/sys/last_error.h).
#include <cstdint>
#include <string>
#include <vector>

namespace valkyn {

class AppendFile {
public:
    explicit AppendFile(std::size_t batchBytes) : batchBytes_(batchBytes) {}
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool open(const std::u16string& path);
    bool isOpen() const { return fd_ >= 0; }
    // Adds to the batch and writes it once it holds batchBytes or more. False when a write failed:
    // the file is closed then and the batch is lost.
    bool append(const std::uint8_t* bytes, std::size_t count);
    // Writes what the batch holds. False on a failed write (the file is closed then).
    bool flush();
    // Flushes and closes.
    void close();

private:
    std::size_t batchBytes_;
    int fd_ = -1;
    std::vector<std::uint8_t> batch_;
};

// Opens a file for reading only; -1 on failure (last error set). The path is UTF-16.
int openForReading(const std::u16string& path);

} // namespace valkyn

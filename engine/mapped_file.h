#pragma once
// The whole of a reference file in memory, mapped read-only. Each comparison holds its own.
#include <cstdint>
#include <memory>
#include <string>

namespace valkyn {

class MappedFile {
public:
    enum class Error { None, Open, Empty, Map, TooLarge };

    // Null with the reason in error (and the thread's last error set) when the file cannot be used.
    static std::unique_ptr<MappedFile> map(const std::u16string& path, Error& error);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    MappedFile(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::uint64_t size_;
};

} // namespace valkyn

#pragma once
// The on-disk memory of one large-data display control: five capture files in a folder of the
// control's own.
//
//   "tmpPointer"  received index   mFilet<mDataInfo>, one record per received packet
//   "tmp"         received data    the bytes of all received packets, back to back
//   "tx"          sent index       mFilet<mDataInfo>, one record per sent packet
//   "txdata"      sent data        the bytes of all sent packets, back to back
//   "realpos"     arrival order    mFilet<txrxIdx>, one record per packet of either direction
//
// Record numbers and positions depend on the received-only switch rxOnly of every lookup: with it
// set, record numbers count the received packets and positions are offsets in the received data
// stream; with it clear, record numbers count all packets in arrival order and positions are
// capture positions (direction * 2^63 + offset in that direction's data stream, direction 1
// received, 0 sent).
//
// Threads: appends, resets and reads are serialised by the caller (the display control holds
// DisplayMutex). getDataFiles may run on another thread while appends run.
#include "display/m_file.h"
#include "settings/setting_info.h"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace valkyn {

static_assert(std::endian::native == std::endian::little, "capture records are stored little-endian");

// Index record of one packet, 24 bytes little-endian.
struct mDataInfo {
    std::uint64_t offset = 0;   // first byte of the packet in its direction's data stream
    std::uint64_t time = 0;     // local FILETIME of the append
    std::uint32_t extra = 0;    // shown as "COM%d" by the COM part of a time stamp
    std::uint32_t reserved = 0; // never read
};
static_assert(sizeof(mDataInfo) == 24);

// Arrival-order record, 8 bytes little-endian: bits 0-62 the record number within its direction's
// index, bit 63 the direction (1 received, 0 sent).
struct txrxIdx {
    std::uint32_t low = 0;
    std::uint32_t high = 0;

    static constexpr std::uint64_t kDirectionBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kOffsetMask = kDirectionBit - 1;

    static txrxIdx make(bool received, std::uint64_t number)
    {
        const std::uint64_t v = (received ? kDirectionBit : 0) | (number & kOffsetMask);
        return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
    }
    std::uint64_t value() const { return (std::uint64_t{high} << 32) | low; }
    bool received() const { return (high & 0x80000000u) != 0; }
    std::uint64_t number() const { return value() & kOffsetMask; }

    // Adds count to the offset bits of a capture position and keeps the direction bit. 64-bit
    // wide, so offsets inside long packets are formed exactly.
    static std::uint64_t advance(std::uint64_t position, std::uint64_t count)
    {
        return (position & kDirectionBit) | (((position & kOffsetMask) + count) & kOffsetMask);
    }
};
static_assert(sizeof(txrxIdx) == 8);

// One located packet.
struct CaptureRecord {
    bool received = true;
    std::uint64_t number = 0; // within its direction's index
    std::uint64_t offset = 0; // in its direction's data stream
    std::uint64_t length = 0; // next record's offset (or the stream size) minus offset
    std::uint64_t time = 0;
    std::uint32_t extra = 0;
    // The address that readAt takes for the packet's first byte under the same rxOnly switch.
    std::uint64_t position(bool rxOnly) const
    {
        return rxOnly ? offset : ((received ? txrxIdx::kDirectionBit : 0) | offset);
    }
};

struct CaptureSetOptions {
    mFileLimits limits; // buffer and piece limit of every file
    std::uint32_t cacheSize = mFile::kDefaultCacheSize;
};

class CaptureSet {
public:
    // folder: the control's capture folder. It is created exclusively: when a folder of that name
    // exists already, "_1", "_2", ... is appended until a new one is made, so that two controls
    // never share files. When it cannot be created where asked (missing parent, no permission), a
    // folder of the same name is made the same way inside "./temp/".
    CaptureSet(std::string receivedDataName, std::string receivedIndexName, std::string folder,
               CaptureSetOptions options = {});
    ~CaptureSet(); // deletes all capture files and the folder
    CaptureSet(const CaptureSet&) = delete;
    CaptureSet& operator=(const CaptureSet&) = delete;

    // The folder actually used, with a trailing '/'.
    const std::string& folder() const { return folder_; }

    // The current local time (engine/time_utils.h localNow, which tests pin) as a FILETIME.
    static std::uint64_t now();

    // Appends one packet with its time stamp. File failures are not reported: a packet whose bytes
    // were not stored keeps its index record and gets length 0; a packet whose index record could
    // not be stored is dropped whole. True when the packet was stored whole, as the last record.
    bool append(const std::uint8_t* data, std::uint32_t length, std::uint64_t time, std::uint32_t extra, bool rx);

    // Empties all five files; the next packet starts at offset 0.
    void reset();

    std::uint64_t recordCount(bool rxOnly);
    // rxOnly: offset of received record i (0 past the end); otherwise the capture position of
    // record i in arrival order (0 past the end).
    std::uint64_t recordPosition(std::uint64_t i, bool rxOnly);

    // Locates record i: direction, number, offset, length, time and extra. Nothing past the end.
    std::optional<CaptureRecord> locate(std::uint64_t i, bool rxOnly);

    // Time and min(length, capacity) bytes of a whole packet; length is the packet's full length.
    // False (outputs untouched) past the end. The length stands even when reading the bytes fails.
    bool readRecord(std::uint64_t i, std::uint64_t& time, std::uint8_t* buffer, std::uint32_t capacity,
                    std::uint64_t& length, bool rxOnly);
    // Time and at most max bytes of a packet; got = min(max, length).
    bool readPacket(std::uint64_t i, std::uint64_t& time, std::uint8_t* buffer, std::uint32_t max, std::uint32_t& got,
                    bool rxOnly);
    // Bytes at a received-stream offset (rxOnly) or at a capture position; may run over packet
    // borders of the same direction. got < length at the end of the stream.
    bool readAt(std::uint8_t* buffer, std::uint64_t position, std::uint32_t length, std::uint32_t& got, bool rxOnly);
    // Time and extra value of a record; outputs untouched past the end.
    bool recordTime(std::uint64_t i, std::uint64_t& time, std::uint32_t& extra, bool rxOnly);

    // The prefix text of a log line: "2024-05-01 13:45:09.123 COM0" with all four parts on.
    static std::string formatTimestamp(std::uint64_t time, const TimeStampFlags& flags, std::uint32_t extra);

    // The piece files of one direction's data stream, in order, after its write buffer went to
    // disk: what a save copies out.
    void getDataFiles(std::vector<std::string>& names, bool rx);

    // Size of one direction's data stream (bytes captured so far).
    std::uint64_t dataSize(bool rx) const;

    // Forgets every read cache (benchmarks measure uncached look-ups with it).
    void discardCaches();

    // The positional write of all five files (tests simulate a full disk with it).
    void setPositionalWrite(const mFile::PositionalWrite& write);

private:
    mFilet<mDataInfo>& indexOf(bool rx) { return rx ? rxIndex_ : txIndex_; }
    mFile& dataOf(bool rx) { return rx ? rxData_ : txData_; }

    std::string folder_;
    CaptureSetOptions options_;
    // Declared in creation order; destroyed in the reverse order.
    mFilet<mDataInfo> rxIndex_;
    mFile rxData_;
    mFilet<mDataInfo> txIndex_;
    mFile txData_;
    mFilet<txrxIdx> arrival_;
    unsigned long reader_ = 0;
};

// Makes a folder that did not exist before: "<parent>/<name>", or with "_1", "_2", ... appended
// when that name is taken. Returns the folder with a trailing '/', or nothing when none could be
// made.
std::optional<std::string> createUniqueFolder(const std::string& wanted);

} // namespace valkyn

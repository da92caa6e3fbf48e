/*
 * Keeps a capture as five streams in one folder: received data and its index, sent data ("txdata")
 * and its index ("tx"), and an arrival order ("realpos"). Each arrival record names a packet by
 * its direction and its number within that direction. append stores an index record (data offset,
 * time, extra), then the bytes, then the arrival record. Look-ups run the other way: arrival order
 * to index to data. A packet's length comes from the next index record's offset, or from the
 * stream size for the last packet. All reads go through the single reader_ handle.
 */
#include "display/capture_set.h"

#include "display/file_time.h"
#include "engine/time_utils.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace valkyn {

namespace {

// The root "/" stays as it is, while trailing slashes are dropped: "cap//" becomes "cap".
std::string trimSlashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// When the wanted folder cannot be made, its last name is tried under ./temp: "/x/cap/" gives
// "./temp/cap/" or "./temp/cap_1/". "./temp/" itself is the last resort. The mkdir result is not
// checked, so an existing ./temp serves as well.
std::string resolveFolder(const std::string& wanted)
{
    if (auto made = createUniqueFolder(wanted))
        return *made;
    std::string name = trimSlashes(wanted);
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        name = "capture";
    ::mkdir("./temp", 0777);
    if (auto made = createUniqueFolder("./temp/" + name))
        return *made;
    return "./temp/";
}

} // namespace

// Tries base, then base_1 and onward up to base_9999. Only EEXIST moves on to the next name; any
// other mkdir failure gives up at once. The folder returned ends in '/'.
std::optional<std::string> createUniqueFolder(const std::string& wanted)
{
    const std::string base = trimSlashes(wanted);
    if (base.empty())
        return std::nullopt;
    for (unsigned suffix = 0; suffix < 10000; ++suffix) {
        const std::string candidate = suffix == 0 ? base : base + "_" + std::to_string(suffix);
        if (::mkdir(candidate.c_str(), 0777) == 0)
            return candidate + "/";
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

CaptureSet::CaptureSet(std::string receivedDataName, std::string receivedIndexName, std::string folder,
                       CaptureSetOptions options)
    : folder_(resolveFolder(folder)),
      options_(std::move(options)),
      rxIndex_(std::move(receivedIndexName), folder_, options_.limits),
      rxData_(std::move(receivedDataName), folder_, options_.limits),
      txIndex_("tx", folder_, options_.limits),
      txData_("txdata", folder_, options_.limits),
      arrival_("realpos", folder_, options_.limits)
{
    // The handle of the received data stream is kept as reader_ and passed to every stream's reads
    // below.
    reader_ = rxData_.getReadHandle(options_.cacheSize);
    rxIndex_.getReadHandle(options_.cacheSize);
    txIndex_.getReadHandle(options_.cacheSize);
    txData_.getReadHandle(options_.cacheSize);
    arrival_.getReadHandle(options_.cacheSize);
}

CaptureSet::~CaptureSet()
{
    reset();
}

std::uint64_t CaptureSet::now()
{
    const LocalTime t = localNow();
    return fileTimeFromFields({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond});
}

// The index record is written first, with offset set to the current stream size, so it points at
// the first byte of this packet. The arrival record uses index.count() - 1, which is this packet's
// number. false means the bytes were stored short or the arrival record failed, even though the
// index record is already there.
bool CaptureSet::append(const std::uint8_t* data, std::uint32_t length, std::uint64_t time, std::uint32_t extra,
                        bool rx)
{
    auto& index = indexOf(rx);
    auto& stream = dataOf(rx);
    mDataInfo record;
    record.offset = stream.size();
    record.time = time;
    record.extra = extra;
    // Without its index record the packet cannot be found again, and an arrival record would name
    // the previous packet of the direction: the packet is dropped whole.
    if (!index.append(record))
        return false;
    std::uint32_t written = 0;
    const bool whole = stream.write(data, length, written) && written == length;
    return arrival_.append(txrxIdx::make(rx, index.count() - 1)) && whole;
}

// The destructor calls this, so all five streams are cleared when the set goes away.
void CaptureSet::reset()
{
    rxIndex_.clear();
    rxData_.clear();
    txIndex_.clear();
    txData_.clear();
    arrival_.clear();
}

// With 3 sent, 5 received and 7 arrival records, the result is 7.
std::uint64_t CaptureSet::recordCount(bool rxOnly)
{
    if (rxOnly)
        return rxIndex_.count();
    // Both directions' packets, as the arrival order lists them. Without write failures this is
    // the sent count plus the received count; a packet whose arrival record could not be stored
    // is missing from the arrival order and must not be counted as a record that no look-up finds.
    return std::min(arrival_.count(), txIndex_.count() + rxIndex_.count());
}

// With rxOnly, i is the received packet number itself; otherwise the arrival order maps i to a
// direction and number. Offsets 100 and 140 give a length of 40. A next offset that is not greater
// gives 0.
std::optional<CaptureRecord> CaptureSet::locate(std::uint64_t i, bool rxOnly)
{
    CaptureRecord out;
    if (rxOnly) {
        if (i >= rxIndex_.count())
            return std::nullopt;
        out.received = true;
        out.number = i;
    } else {
        if (i >= arrival_.count())
            return std::nullopt;
        const txrxIdx a = arrival_.readRecord(reader_, i);
        out.received = a.received();
        out.number = a.number();
    }
    auto& index = indexOf(out.received);
    auto& stream = dataOf(out.received);
    const std::uint64_t count = index.count();
    if (out.number >= count)
        return std::nullopt;
    const mDataInfo info = index.readRecord(reader_, out.number);
    out.offset = info.offset;
    out.time = info.time;
    out.extra = info.extra;
    const std::uint64_t next =
        out.number + 1 < count ? index.readRecord(reader_, out.number + 1).offset : stream.size();
    out.length = next > info.offset ? next - info.offset : 0;
    return out;
}

// The direction bit and the masked offset are packed into one value, which readAt unpacks. An
// out-of-range i gives 0. With rxOnly the plain offset is returned.
std::uint64_t CaptureSet::recordPosition(std::uint64_t i, bool rxOnly)
{
    if (rxOnly)
        return i < rxIndex_.count() ? rxIndex_.readRecord(reader_, i).offset : 0;
    if (i >= arrival_.count())
        return 0;
    const txrxIdx a = arrival_.readRecord(reader_, i);
    const mDataInfo info = indexOf(a.received()).readRecord(reader_, a.number());
    return (a.received() ? txrxIdx::kDirectionBit : 0) | (info.offset & txrxIdx::kOffsetMask);
}

// length reports the packet's whole size, while at most capacity bytes are copied into buffer.
bool CaptureSet::readRecord(std::uint64_t i, std::uint64_t& time, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint64_t& length, bool rxOnly)
{
    const auto record = locate(i, rxOnly);
    if (!record)
        return false;
    time = record->time;
    length = record->length;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(record->length, capacity));
    std::uint32_t got = 0;
    if (n > 0)
        dataOf(record->received).read(reader_, buffer, record->offset, n, got);
    return true;
}

// got is the clipped count, min(packet length, max), not the count the read reported.
bool CaptureSet::readPacket(std::uint64_t i, std::uint64_t& time, std::uint8_t* buffer, std::uint32_t max,
                            std::uint32_t& got, bool rxOnly)
{
    const auto record = locate(i, rxOnly);
    if (!record)
        return false;
    time = record->time;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(record->length, max));
    got = n;
    std::uint32_t read = 0;
    if (n > 0)
        dataOf(record->received).read(reader_, buffer, record->offset, n, read);
    return true;
}

bool CaptureSet::readAt(std::uint8_t* buffer, std::uint64_t position, std::uint32_t length, std::uint32_t& got,
                        bool rxOnly)
{
    if (rxOnly)
        return rxData_.read(reader_, buffer, position, length, got);
    const bool rx = (position & txrxIdx::kDirectionBit) != 0;
    return dataOf(rx).read(reader_, buffer, position & txrxIdx::kOffsetMask, length, got);
}

bool CaptureSet::recordTime(std::uint64_t i, std::uint64_t& time, std::uint32_t& extra, bool rxOnly)
{
    std::uint64_t number = i;
    bool rx = true;
    if (rxOnly) {
        if (i >= rxIndex_.count())
            return false;
    } else {
        if (i >= arrival_.count())
            return false;
        const txrxIdx a = arrival_.readRecord(reader_, i);
        rx = a.received();
        number = a.number();
    }
    auto& index = indexOf(rx);
    if (number >= index.count())
        return false;
    const mDataInfo info = index.readRecord(reader_, number);
    time = info.time;
    extra = info.extra;
    return true;
}

std::string CaptureSet::formatTimestamp(std::uint64_t time, const TimeStampFlags& flags, std::uint32_t extra)
{
    const FileTimeFields f = fileTimeFields(time);
    std::string text;
    if (flags.HaveDate)
        text += fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
    if (flags.HaveTime) {
        if (flags.HaveDate)
            text += ' ';
        text += fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
    }
    if (flags.HaveMS)
        text += fmt::format(".{:03}", f.milliseconds);
    if (flags.HaveCOM) {
        if (flags.HaveDate || flags.HaveTime || flags.HaveMS)
            text += ' ';
        text += fmt::format("COM{}", static_cast<int>(extra)); // "%d" of the value
    }
    if (text.size() > 63)
        text.resize(63);
    return text;
}

void CaptureSet::getDataFiles(std::vector<std::string>& names, bool rx)
{
    dataOf(rx).listPieces(names);
}

std::uint64_t CaptureSet::dataSize(bool rx) const
{
    return rx ? rxData_.size() : txData_.size();
}

// Applied to all five streams alike, as is setPositionalWrite below.
void CaptureSet::discardCaches()
{
    rxIndex_.discardCaches();
    rxData_.discardCaches();
    txIndex_.discardCaches();
    txData_.discardCaches();
    arrival_.discardCaches();
}

void CaptureSet::setPositionalWrite(const mFile::PositionalWrite& write)
{
    rxIndex_.setPositionalWrite(write);
    rxData_.setPositionalWrite(write);
    txIndex_.setPositionalWrite(write);
    txData_.setPositionalWrite(write);
    arrival_.setPositionalWrite(write);
}

} // namespace valkyn

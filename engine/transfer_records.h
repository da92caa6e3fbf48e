#pragma once
// Plain records that travel between the debug windows and the transfer engines. All are copied by
// value; nothing here starts a task or talks to the driver.
#include <cstdint>
#include <string>
#include <vector>

namespace valkyn {

// The configuration of one transfer. The engines copy it at every start.
struct EpCfgInfoEx {
    std::uint8_t number = 0;         // endpoint number: the pipe every read and write takes
    std::uint8_t transferType = 0;   // key of EndpointTypeNames
    std::uint8_t direction = 0;      // 1 IN, 0 OUT
    std::uint16_t maxPacketSize = 0; // as the window fills it (the IN window leaves it 0)
    std::uint32_t length = 32;       // bytes of every read; largest packet of every write
    bool continuous = false;         // repeat reads/sends; in a file send, pause after every packet
    std::uint32_t intervalMs = 500;  // pause after every read or packet while continuous; 0 = none
    std::u16string filePath;         // data file to send
    std::u16string rxFilePath;       // received-data file of a loop test
};

// What the two engines of a loop test share with the loop-test dialog.
struct CompareDataPathInfo {
    std::u16string txPath;  // reference file: sent, and compared against
    std::u16string rxPath;  // received-data file
    int transferLength = 1; // checked by the dialog, unused by the transfer
    int packetLength = 512; // length of both configurations
    int rxInterval = 0;     // ms after every read of the receiving engine
    int txInterval = 0;     // ms after every packet of the sending engine
    int stopOnError = 1;    // non-zero: the first mismatch ends the comparison
};

// One flow task as the task editor fills it. Numbers are decimal texts because the flow files
// store them as texts; the runner checks them before it uses them.
struct TaskInfo {
    std::uint8_t direction = 0; // 0 OUT, 1 IN (for the task list; the runner decides by EndpDesc)
    std::uint8_t EndpIndex = 0; // position in the editor's endpoint list
    std::u16string EndpDesc;    // e.g. "EP: 2 Bulk OUT"
    int bufferMode = 0;         // kept with the task; the runner takes no action on it
    std::u16string RepeatTime = u"1";
    std::u16string DataLen = u"32";
    std::vector<std::uint8_t> DataInfo = std::vector<std::uint8_t>(32, 0);
    std::u16string DelayTime = u"500";
    std::u16string TaskDesc;
    int IsErrStop = 0; // non-zero: a failed execution ends the run
};

// WM_THREAD_STATE first argument: which worker reports. The second argument is 1 started, 0 ended.
enum ThreadStateTask : std::uint64_t {
    kThreadWriteLoop = 0,
    kThreadReadLoop = 1,
    kThreadFileSend = 2,
    kThreadCompare = 3,
};

// Largest read length or packet the engines accept. Every queued block may hold a whole read
// buffer, so ten slots of this size must fit in memory; a bigger length is refused with a log text.
inline constexpr std::uint32_t kMaxTransferLength = 64u * 1024u * 1024u;

} // namespace valkyn

#pragma once
// Flow configuration files: the task list of a flow window as an INI file. Section "PUBLIC" holds
// the task count ("MutiStringCnt"); each task has a section "MutiString_<position>" with its fields
// as text and its data bytes as hexadecimal text ("0A FF 01 ") cut into pieces of 1024 characters
// under "DataInfo_0", "DataInfo_1", ..., ended by one empty piece. Qt-free.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/save_target.h"
#include "engine/transfer_records.h"
#include "settings/ini_file.h"

namespace valkyn {

// One row of the flow window's task list.
struct TaskEntry {
    int serial = 0;      // 0 for a task made in the editor; as read for an imported one
    bool ticked = false; // the row's tick as last taken from the list
    std::shared_ptr<TaskInfo> task;
};

// More tasks than this are never imported from one file.
inline constexpr int kMaxFlowFileTasks = 1024;
inline constexpr std::size_t kFlowDataPieceLength = 1024;

// The chosen path, with ".INI" appended when its name does not end in ".ini" (any case).
std::filesystem::path flowFileExportPath(const std::filesystem::path& chosen);

// What an export writes its keys into: the file at `path` as it is now, or an empty one when there
// is none yet. It is read through a save target (engine/save_target.h), so that a FIFO, a device,
// a socket, a folder or a capture piece is refused (refusal) and never read or waited on; a read
// that fails gives its reason (error). The export itself replaces the file by a rename.
struct FlowExportBase {
    IniFile ini;
    SaveRefusal refusal = SaveRefusal::None;
    std::string error;
    bool ok() const { return refusal == SaveRefusal::None && error.empty(); }
};
FlowExportBase readFlowExportBase(const std::filesystem::path& path);

// Every byte as two upper-case digits and a blank.
std::string flowDataHex(const std::vector<std::uint8_t>& bytes);
// The hexadecimal text of a flow file read back: pieces split at white space, each piece read as a
// hexadecimal number as far as its leading digits go (0 without any), its low 8 bits the byte.
// badPieces counts the pieces that are not exactly two hexadecimal digits.
std::vector<std::uint8_t> parseFlowDataHex(const std::string& text, int& badPieces);

// Sets the keys of the entries in `ini` (keys of the file that are not written stay as they are).
void writeFlowFile(IniFile& ini, const std::vector<TaskEntry>& entries);

struct FlowFileRead {
    bool matched = false;            // false: the file has no task count; nothing was read
    std::vector<TaskEntry> entries;  // in file order
    std::vector<std::u16string> log; // texts for the output pane, in order
};
// Reads the entries of a flow file: the tasks of the positions below its task count whose sections
// it holds, in the order of their positions (the log says when it holds fewer than it names).
// Values are read as the profile functions read them: blanks around a value do not count, a value
// of blanks alone is empty; a text that is not valid UTF-8 is read as GBK. Missing or empty keys
// keep the TaskInfo defaults; a task without data pieces has no data; malformed hexadecimal data
// gives one log text per task. The direction of each task is left as its default: the caller takes
// it from the device's endpoint.
FlowFileRead readFlowFile(const IniFile& ini, bool chinese);

} // namespace valkyn

#pragma once
// Copying a direction's capture pieces out under a name that the user chose.
//
// Receive panel (received data): piece 0 goes to "<name>.txt", piece k (k >= 1) to "<name>_<k>.txt";
// a target that exists is replaced only when the replace question says so, otherwise it stays
// untouched and that piece is not copied.
// OUT window (sent data): piece 0 goes to "<name>" itself, piece k to "<name>_<k>.txt"; existing
// targets are replaced, "<name>" only when the replace question says so.
// The chosen name enters whole, with any extension it has ("cap.txt" gives "cap.txt_1.txt").
// Concatenated in order, the copies are the direction's data stream.
//
// A save never writes onto what it reads or what a real-time save is writing: when a target is,
// under whatever name (a link, another name of the same file), one of the pieces or a file that
// an AppendFile of this process has open, the whole save is refused before anything is written.
// So it is when a target is no regular file (a FIFO, a device, a socket, a folder) or a capture
// piece of any open window (engine/save_target.h); no target is opened in a way that blocks. The
// replace question is asked only once every target has been found to be one that may be written.
#include "engine/save_target.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace valkyn {

enum class CaptureSaveRule {
    ReceivePanel, // "%s.txt", "%s_%d.txt", never replacing
    OutWindow,    // "%s", "%s_%d.txt", replacing
};

// Target name of piece k under a rule.
std::string captureCopyTarget(const std::string& chosen, std::size_t piece, CaptureSaveRule rule);

struct CaptureCopyFailure {
    std::string target;
    std::string reason; // the system's text of the error
};

struct CaptureCopyRefusal {
    enum class Reason {
        ReadsFrom,    // the target is one of the pieces being saved
        BeingWritten, // a run is writing the target: kind says which (a real-time save, the loop test)
        Unsuitable,   // no regular file, or a capture piece of an open window: see kind
    };
    std::string target;
    Reason reason;
    SaveRefusal kind = SaveRefusal::None;
};

struct CaptureCopyResult {
    std::vector<std::string> copied;        // targets written
    std::vector<std::string> skipped;       // targets left untouched because they existed
    std::vector<CaptureCopyFailure> failed; // targets that could not be written
    // Set when the save was refused; nothing was written then (unless the target was swapped for
    // such a file while the save ran: the copying stops at that target).
    std::optional<CaptureCopyRefusal> refused;
};

// Asked about a target that exists: true replaces it. Under the receive panel's rule about each
// such target, under the OUT window's about "<name>" (a link to a missing file counts as existing),
// whose no writes nothing; without a question the OUT window's targets are replaced.
using ReplaceQuestion = std::function<bool(const std::string& target)>;

// Copies the pieces byte for byte in order; nothing happens for an empty list. Failures and a
// refusal are returned with their reasons; the caller reports them.
CaptureCopyResult copyCapturePieces(const std::vector<std::string>& pieces, const std::string& chosen,
                                    CaptureSaveRule rule, const ReplaceQuestion& replace = {});

} // namespace valkyn

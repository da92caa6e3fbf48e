#pragma once
// Copying a direction's capture pieces out under a name that the user chose.
//
// Receive panel (received data): piece 0 goes to "<name>.txt", piece k (k >= 1) to "<name>_<k>.txt";
// a target that exists stays untouched and that piece is not copied.
// OUT window (sent data): piece 0 goes to "<name>" itself, piece k to "<name>_<k>.txt"; existing
// targets are replaced.
// The chosen name enters whole, with any extension it has ("cap.txt" gives "cap.txt_1.txt").
// Concatenated in order, the copies are the direction's data stream.
#include <string>
#include <vector>

namespace valkyn {

enum class CaptureSaveRule {
    ReceivePanel, // "%s.txt", "%s_%d.txt", never replacing
    OutWindow,    // "%s", "%s_%d.txt", replacing
};

// Target name of piece k under a rule.
std::string captureCopyTarget(const std::string& chosen, std::size_t piece, CaptureSaveRule rule);

struct CaptureCopyResult {
    std::vector<std::string> copied;  // targets written
    std::vector<std::string> skipped; // targets left untouched because they existed
    std::vector<std::string> failed;  // targets that could not be written
};

// Copies the pieces byte for byte in order; nothing happens for an empty list. Failures are
// returned, not reported: the save buttons pass over them silently.
CaptureCopyResult copyCapturePieces(const std::vector<std::string>& pieces, const std::string& chosen,
                                    CaptureSaveRule rule);

} // namespace valkyn

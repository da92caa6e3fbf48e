#pragma once
// The machine identifier by which the online service knows this computer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace valkyn {

// Empty until the start-up stores it; then 40 characters from "0123456789abcdef". Written once on
// the user-interface thread before any request, read-only afterwards.
extern std::string MachineUid;

// The identifier of a board serial: a SHA-1-shaped digest whose padding carries the bit length as
// a little-endian 32-bit number, whose words are packed from sign-extended bytes, and whose state
// words are emitted little-endian. The service knows computers by exactly this value, odd as it
// is, so it must not be "corrected".
std::string uidDigest(std::string_view message);

// Two lower-case hexadecimal digits per byte, high half first.
std::string toLowerHex(const std::uint8_t* bytes, std::size_t count);

} // namespace valkyn

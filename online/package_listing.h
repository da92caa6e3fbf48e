#pragma once
// The archiver's technical listing of an update package ("l -slt") and what it must state before
// anything is unpacked. The listing is read as it arrives, however long it is, and checked as it
// goes: the package must be of a type an update package is made as, and every entry must be a
// regular file or a folder with a sound name. A package is refused whole when any entry is a link,
// a device, a FIFO or of a type the listing does not state, has an absolute name, a ".." component
// or a control character in its name, or is listed with a property stated twice, when it holds
// more than MaxPackageEntries entries, or when the listed sizes add up to more than
// MaxUnpackedBytes or than the free space.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace valkyn {

// The most that the entries of one package may add up to. A program's package is far smaller; a
// package over this is refused before anything is unpacked.
inline constexpr std::uint64_t MaxUnpackedBytes = std::uint64_t(2) << 30;

// The most entries one package may hold; a package with more is refused before anything is
// unpacked. It bounds what is kept of the listing for the check after unpacking.
inline constexpr std::size_t MaxPackageEntries = 250000;

// The archive types an update package is made as: the name the listing's "Type" line gives, and
// the archiver's switch that unpacks the package as that type and no other. Whatever else the
// archiver can open (disk and file-system images, compressed single files, installers) is refused.
struct PackageType {
    std::string_view listed;
    std::string_view archiverSwitch;
};
inline constexpr PackageType PackageTypes[] = {{"7z", "-t7z"}, {"zip", "-tzip"}, {"tar", "-ttar"}};

// The package type of that "Type" value; nothing for a type no update package is made as.
std::optional<PackageType> packageTypeOf(std::string_view listedType);

struct ArchiveEntry {
    std::string path;
    std::string attributes;   // "Attributes": Windows letters and/or a Unix mode text
    std::string symbolicLink; // target named by the listing, empty for none
    std::string hardLink;
    std::string mode;   // "Mode" (tar, disk images): a Unix mode text such as "prw-r--r--"
    std::string folder; // "Folder": "+" or "-", empty when not listed
    std::optional<std::uint64_t> size;
};

// What the listing states an entry to be.
enum class EntryType { Unstated, File, Folder, SymbolicLink, HardLink, Special, Unknown };
EntryType archiveEntryType(const ArchiveEntry& entry);

// The entries of a listing's entry part (what "l -slt -ba" prints); nothing when the text is not
// one (a line that is neither "Name = value" nor blank, or a value before any "Path").
std::optional<std::vector<ArchiveEntry>> parseArchiveListing(std::string_view text);

// True when the listing states the entry's Unix permissions: a mode text of a type among its
// attributes or as its "Mode", or the permissions of an entry without file-type bits
// (untypedPermissions). An entry that states none (a zip made on Windows) the archiver unpacks by
// the umask.
bool archiveEntryStatesMode(const ArchiveEntry& entry);

// The permission bits, without setuid, setgid and sticky bits, that a zip entry without file-type
// bits states ("VvPM 01A40000 0rwxr-xr-x": 0755). The archiver applies none of them: it unpacks
// such an entry by the umask. Nothing when the entry has a typed mode or no untyped one, when it
// has no permission bits, and for 0600, which Python's zipfile gives every entry that its maker
// gave no mode.
std::optional<std::uint32_t> untypedPermissions(const ArchiveEntry& entry);

// Why this entry may not be installed, or an empty text when it may.
std::string archiveEntryFault(const ArchiveEntry& entry);

// True when the name holds a control character: a C0 control, DEL, or a C1 control (U+0080 to
// U+009F) in UTF-8.
bool hasControlCharacter(std::string_view name);

// The name as a refusal or the update log shows it: each control character escaped ("\n", "\r",
// "\t", else "\x7F" and the like, a C1 control as "\u0085"), so that no name can break a
// message's line or steer a terminal, and a backslash doubled, so that no name can pass for an
// escaped one.
std::string shownName(std::string_view name);

// The line without the "\r" and "\n" at its end.
std::string_view trimLineEnd(std::string_view line);

// Why the listed entries may not be unpacked into `staging` by their total size (over
// MaxUnpackedBytes, over the free space there, a file without a size); empty when they may.
std::string unpackedSizeFault(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& staging);

// Reads the whole listing ("l -slt", without "-ba") piece by piece as the archiver writes it, and
// checks it as it goes: the archive's type when its properties end, each entry as soon as its
// lines are complete, the number of entries and their running total size; the free space in
// `staging` when the listing ends. The first fault ends the reading. An archive's comment of more
// than one line stands among the properties between a "{" and a "}" line; what it holds is its
// text, whatever it looks like.
class ListingCheck {
public:
    explicit ListingCheck(std::filesystem::path staging) : staging_(std::move(staging)) {}

    // Takes the next piece of the listing. False once a fault is found: the rest need not be read.
    bool read(std::string_view piece);
    // The end of the listing. False when it holds a fault or ended early.
    bool finish();

    // Why the package is refused ("the package holds a special file: …"); empty while it is not.
    const std::string& fault() const { return fault_; }
    // The type the listing states, once its properties have been read.
    const std::optional<PackageType>& packageType() const { return type_; }
    // The entries read so far, each of them checked.
    const std::vector<ArchiveEntry>& entries() const { return entries_; }
    // The entries, handed over: the check holds none after this.
    std::vector<ArchiveEntry> takeEntries() { return std::exchange(entries_, {}); }

private:
    enum class Part { Banner, Properties, Comment, Entries };
    bool takeLine(std::string_view line);
    bool endProperties();
    bool checkLastEntry();
    bool refuse(std::string why);

    std::filesystem::path staging_;
    Part part_ = Part::Banner;
    std::string partialLine_;
    std::string listedType_;
    std::string reported_; // what the archiver says of the package among its properties
    bool commentStated_ = false;
    bool commentOpens_ = false; // the last line was an empty "Comment =", which a "{" line may follow
    std::optional<PackageType> type_;
    std::vector<ArchiveEntry> entries_;
    std::vector<std::string> statedProperties_; // the names of the last entry's properties
    std::size_t checked_ = 0; // entries checked so far
    std::uint64_t total_ = 0;
    std::string fault_;
};

} // namespace valkyn

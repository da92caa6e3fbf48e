#include "online/package_listing.h"

#include "platform/sys/disk_space.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace valkyn {

namespace {

// A line of the listing longer than this is no line the archiver writes for a sound package (a
// name is at most a few kilobytes); it ends the reading instead of growing without bound.
constexpr std::size_t MaxListingLine = 64 * 1024;

bool isSeparator(char c)
{
    // Archives made on another system may use either separator; both count, so that neither can
    // hide a ".." component.
    return c == '/' || c == '\\';
}

// The length of the control character that `text` starts with: one byte for a C0 control or DEL,
// two for a C1 control (U+0080 to U+009F, which a terminal may take for a line break or the start
// of an escape sequence) in UTF-8; 0 when it starts with none.
std::size_t controlCharacterLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto u = static_cast<unsigned char>(text[0]);
    if (u < 0x20 || u == 0x7F)
        return 1;
    if (u == 0xC2 && text.size() >= 2) {
        const auto next = static_cast<unsigned char>(text[1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
    return 0;
}

// A line of the archiver's, shown in a reason: shortened, control characters escaped.
std::string shownLine(std::string_view line)
{
    return shownName(line.substr(0, 200));
}

// A Unix mode text ("-rw-r--r--", "drwxr-xr-x", "prw-r--r--"): its type letter, or '\0' when the
// token is not one.
char unixTypeLetter(std::string_view token)
{
    if (token.size() != 10 || token.find_first_not_of("-rwxsStT", 1) != std::string_view::npos)
        return '\0';
    return token[0];
}

EntryType typeOfUnixLetter(char type)
{
    switch (type) {
    case '-': return EntryType::File;
    case 'd': return EntryType::Folder;
    case 'l': return EntryType::SymbolicLink;
    case 'p':
    case 'c':
    case 'b':
    case 's':
    case 'D': return EntryType::Special;
    default: return EntryType::Unknown;
    }
}

// Windows attribute letters as the archiver prints them. Only these are understood: read-only,
// hidden, system, archive, normal, temporary, compressed, not indexed, and the folder letter.
// Any other (a reparse point, a device, an encrypted or offline file, ...) leaves the type unknown.
EntryType typeOfWindowsLetters(std::string_view token)
{
    bool folder = false;
    for (const char c : token) {
        if (c == 'D')
            folder = true;
        else if (std::string_view("RHSANTCI").find(c) == std::string_view::npos)
            return EntryType::Unknown;
    }
    return folder ? EntryType::Folder : EntryType::File;
}

// Zip writers may leave the Unix half of an entry's attribute word without file-type bits, with
// permissions only. The archiver lists such an entry as "VvPM 01A40000 0rwxr-xr-x": a "V" among
// the letters ("DV..." when the name ended in "/"), a mode text of type "0", and the permission
// bits twice over, in the mode text and in the word's Windows reading: a bit the Windows
// attributes have a letter for is shown as that letter, the rest in the word's hex digits.
constexpr char UntypedModeLetter = '0';

struct PermissionLetter {
    char letter;
    std::uint32_t bit;
};
constexpr PermissionLetter PermissionLetters[] = {{'v', 0001}, {'X', 0002}, {'P', 0010}, {'U', 0020}, {'M', 0100}};

// The permission bits that a mode text shows ("-rwsr-xr-x": 04755); nothing when a letter stands
// where it cannot.
std::optional<std::uint32_t> permissionBitsOf(std::string_view token)
{
    if (token.size() != 10)
        return std::nullopt;
    std::uint32_t bits = 0;
    for (int who = 0; who < 3; ++who) {
        const std::string_view rwx = token.substr(1 + 3 * who, 3);
        const int shift = 3 * (2 - who);
        // The execute place also shows setuid, setgid or the sticky bit: lower case with execute.
        const std::string_view special = who == 2 ? "tT" : "sS";
        if (rwx[0] != '-' && rwx[0] != 'r')
            return std::nullopt;
        if (rwx[1] != '-' && rwx[1] != 'w')
            return std::nullopt;
        if (rwx[2] != '-' && rwx[2] != 'x' && special.find(rwx[2]) == std::string_view::npos)
            return std::nullopt;
        if (rwx[0] == 'r')
            bits |= 4u << shift;
        if (rwx[1] == 'w')
            bits |= 2u << shift;
        if (rwx[2] == 'x' || rwx[2] == special[0])
            bits |= 1u << shift;
        if (special.find(rwx[2]) != std::string_view::npos)
            bits |= 01000u << (2 - who);
    }
    return bits;
}

// The attribute word that `token` gives in eight hex digits; nothing when it is no such token.
std::optional<std::uint32_t> attributeWordOf(std::string_view token)
{
    if (token.size() != 8 || token.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t word = 0;
    std::from_chars(token.data(), token.data() + token.size(), word, 16);
    return word;
}

// Hands each blank-separated token of an "Attributes" value to `take`.
template <class Take>
void eachAttributeToken(std::string_view attributes, Take&& take)
{
    std::size_t start = 0;
    while (start < attributes.size()) {
        std::size_t end = attributes.find(' ', start);
        if (end == std::string_view::npos)
            end = attributes.size();
        if (end > start)
            take(attributes.substr(start, end - start));
        start = end + 1;
    }
}

// The file-type bits of the Unix half of an attribute word.
constexpr std::uint32_t UnixTypeBits = 0xF000u << 16;

// Joins what one more statement says to what was stated before: a link or a special file outweighs
// everything, an unknown statement comes next, and a file stated as a folder elsewhere is unknown.
EntryType joinTypes(EntryType before, EntryType stated)
{
    auto rank = [](EntryType t) {
        switch (t) {
        case EntryType::SymbolicLink: return 5;
        case EntryType::HardLink: return 4;
        case EntryType::Special: return 3;
        case EntryType::Unknown: return 2;
        case EntryType::File:
        case EntryType::Folder: return 1;
        case EntryType::Unstated: return 0;
        }
        return 2;
    };
    if (before == EntryType::Unstated)
        return stated;
    if ((before == EntryType::File && stated == EntryType::Folder) ||
        (before == EntryType::Folder && stated == EntryType::File))
        return EntryType::Unknown;
    return rank(stated) > rank(before) ? stated : before;
}

// What the attributes of an entry without file-type bits state: the type the tokens besides its
// mode text give, and the permission bits the mode text shows where the rest agrees with it.
struct UntypedAttributes {
    EntryType type = EntryType::Unstated;
    std::optional<std::uint32_t> permissions;
};

// The attributes read as those of an entry without file-type bits; nothing when they hold no mode
// text of type "0".
std::optional<UntypedAttributes> untypedAttributesOf(std::string_view attributes)
{
    std::size_t modeTexts = 0;
    std::optional<std::uint32_t> shown; // what the mode text shows
    eachAttributeToken(attributes, [&](std::string_view token) {
        if (unixTypeLetter(token) == UntypedModeLetter) {
            ++modeTexts;
            shown = permissionBitsOf(token);
        }
    });
    if (modeTexts == 0)
        return std::nullopt;
    UntypedAttributes read;
    std::uint32_t stated = 0; // the permission bits the word and the letters state
    bool marked = false;      // the "V" that marks a Unix mode in the word
    eachAttributeToken(attributes, [&](std::string_view token) {
        const char letter = unixTypeLetter(token);
        if (letter == UntypedModeLetter)
            return; // states no type
        if (letter != '\0') { // a typed mode besides the untyped one: at best unknown
            read.type = joinTypes(joinTypes(read.type, EntryType::Unknown), typeOfUnixLetter(letter));
        } else if (const std::optional<std::uint32_t> word = attributeWordOf(token)) {
            if ((*word & UnixTypeBits) != 0) // the word and the mode text disagree
                read.type = joinTypes(read.type, EntryType::Unknown);
            stated |= *word >> 16;
        } else {
            std::string letters;
            for (const char c : token) {
                const auto permission = std::find_if(std::begin(PermissionLetters), std::end(PermissionLetters),
                                                     [c](const PermissionLetter& p) { return p.letter == c; });
                if (c == 'V')
                    marked = true;
                else if (permission != std::end(PermissionLetters))
                    stated |= permission->bit;
                else
                    letters += c;
            }
            read.type = joinTypes(read.type, typeOfWindowsLetters(letters));
        }
    });
    // One mode text, which shows what the word and the letters state where they state anything.
    if (modeTexts != 1 || !shown || ((marked || stated != 0) && stated != *shown))
        read.type = joinTypes(read.type, EntryType::Unknown);
    else
        read.permissions = shown;
    return read;
}

struct Property {
    std::string_view name;
    std::string_view value;
};

// A "Name = value" line (or "Name =" for an empty value); nothing for any other line.
std::optional<Property> propertyOf(std::string_view line)
{
    const std::size_t eq = line.find(" = ");
    if (eq != std::string_view::npos)
        return Property{line.substr(0, eq), line.substr(eq + 3)};
    if (line.size() >= 2 && line.substr(line.size() - 2) == " =")
        return Property{line.substr(0, line.size() - 2), {}};
    return std::nullopt;
}

// Applies one property of the entry part: a "Path" starts an entry, the rest fill in the last one.
// `stated` holds the names of the last entry's properties: the archiver states each once, so a
// second statement (which would replace what the first said) refuses the listing. Why the property
// cannot be part of a listing (a value before any "Path", a size that is no number, a property
// stated twice), or an empty text.
std::string takeEntryProperty(std::vector<ArchiveEntry>& entries, std::vector<std::string>& stated,
                              const Property& property)
{
    const auto [name, value] = property;
    if (name == "Path") {
        entries.push_back({std::string(value), {}, {}, {}, {}, {}, {}});
        stated.clear();
        return {};
    }
    const std::string unreadable = "the package's listing cannot be read";
    if (entries.empty())
        return unreadable;
    ArchiveEntry& entry = entries.back();
    if (std::find(stated.begin(), stated.end(), name) != stated.end())
        return "the package's listing states \"" + shownLine(name) + "\" twice for one entry: " + shownName(entry.path);
    stated.emplace_back(name);
    if (name == "Attributes") {
        entry.attributes = value;
    } else if (name == "Mode") {
        entry.mode = value;
    } else if (name == "Folder") {
        entry.folder = value;
    } else if (name == "Symbolic Link") {
        entry.symbolicLink = value;
    } else if (name == "Hard Link") {
        entry.hardLink = value;
    } else if (name == "Size" && !value.empty()) {
        std::uint64_t size = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
        if (error != std::errc() || end != value.data() + value.size())
            return unreadable;
        entry.size = size;
    }
    return {};
}

// Adds the entry's size to the running total; why it may not be added, or an empty text.
std::string addEntrySize(std::uint64_t& total, const ArchiveEntry& entry)
{
    if (!entry.size) {
        if (archiveEntryType(entry) == EntryType::Folder)
            return {};
        return "an entry whose size is not listed: " + shownName(entry.path);
    }
    total = *entry.size > MaxUnpackedBytes ? MaxUnpackedBytes + 1 : total + *entry.size;
    if (total > MaxUnpackedBytes)
        return "more than " + std::to_string(MaxUnpackedBytes) + " bytes when unpacked";
    return {};
}

std::string freeSpaceFault(std::uint64_t total, const std::filesystem::path& staging)
{
    const std::optional<std::uint64_t> free = sys::diskSpace().freeBytes(staging.string());
    if (free && total > *free)
        return "the package needs " + std::to_string(total) + " bytes, but only " + std::to_string(*free) +
               " are free in " + staging.string();
    return {};
}

} // namespace

std::string_view trimLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

std::optional<PackageType> packageTypeOf(std::string_view listedType)
{
    for (const PackageType& type : PackageTypes) {
        if (type.listed == listedType)
            return type;
    }
    return std::nullopt;
}

std::string shownName(std::string_view name)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto hex = [](std::string& shown, char c) {
        const auto u = static_cast<unsigned char>(c);
        shown += digits[u >> 4];
        shown += digits[u & 0xF];
    };
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const char c = name[at];
        const std::size_t control = controlCharacterLength(name.substr(at));
        if (control == 0) {
            // Doubled, so that a name holding the two characters "\n" is not taken for an escaped line
            // break.
            if (c == '\\')
                shown += '\\';
            shown += c;
        } else if (control == 2) {
            shown += "\\u00";
            hex(shown, name[at + 1]);
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else {
            shown += "\\x";
            hex(shown, c);
        }
        at += control == 0 ? 1 : control;
    }
    return shown;
}

bool hasControlCharacter(std::string_view name)
{
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (controlCharacterLength(name.substr(at)) != 0)
            return true;
    }
    return false;
}

std::optional<std::vector<ArchiveEntry>> parseArchiveListing(std::string_view text)
{
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> stated;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimLineEnd(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty())
            continue;
        const std::optional<Property> property = propertyOf(line);
        if (!property || !takeEntryProperty(entries, stated, *property).empty())
            return std::nullopt;
    }
    return entries;
}

EntryType archiveEntryType(const ArchiveEntry& entry)
{
    if (!entry.symbolicLink.empty())
        return EntryType::SymbolicLink;
    if (!entry.hardLink.empty())
        return EntryType::HardLink;
    EntryType type = EntryType::Unstated;
    if (const std::optional<UntypedAttributes> untyped = untypedAttributesOf(entry.attributes)) {
        type = untyped->type;
        // An entry without type bits is a regular file, unless its name marks a folder.
        if (type == EntryType::Unstated)
            type = entry.folder == "+" || entry.path.ends_with('/') ? EntryType::Folder : EntryType::File;
    } else {
        eachAttributeToken(entry.attributes, [&type](std::string_view token) {
            const char letter = unixTypeLetter(token);
            type = joinTypes(type, letter != '\0' ? typeOfUnixLetter(letter) : typeOfWindowsLetters(token));
        });
    }
    if (!entry.mode.empty()) {
        const char letter = unixTypeLetter(entry.mode);
        type = joinTypes(type, letter != '\0' ? typeOfUnixLetter(letter) : EntryType::Unknown);
    }
    // "Folder" alone states nothing (a FIFO is "not a folder" too), but it must not contradict.
    if ((entry.folder == "+" && type == EntryType::File) || (entry.folder == "-" && type == EntryType::Folder))
        return EntryType::Unknown;
    return type;
}

bool archiveEntryStatesMode(const ArchiveEntry& entry)
{
    const auto typed = [](std::string_view token) {
        const char letter = unixTypeLetter(token);
        return letter != '\0' && letter != UntypedModeLetter;
    };
    if (typed(entry.mode))
        return true;
    bool stated = false;
    eachAttributeToken(entry.attributes, [&](std::string_view token) { stated = stated || typed(token); });
    return stated || untypedPermissions(entry).has_value();
}

std::optional<std::uint32_t> untypedPermissions(const ArchiveEntry& entry)
{
    const std::optional<UntypedAttributes> untyped = untypedAttributesOf(entry.attributes);
    if (!untyped || !untyped->permissions)
        return std::nullopt;
    // Python's zipfile writes 0600 for every entry whose maker gave it no mode; so many packages
    // are made that way that an untyped 0600 says nothing of the file.
    constexpr std::uint32_t UnsetByZipfile = 0600;
    const std::uint32_t permissions = *untyped->permissions & 0777;
    if (permissions == 0 || permissions == UnsetByZipfile)
        return std::nullopt;
    return permissions;
}

std::string archiveEntryFault(const ArchiveEntry& entry)
{
    const std::string& name = entry.path;
    const std::string shown = shownName(name);
    if (name.empty())
        return "an entry without a name";
    if (isSeparator(name.front()) || (name.size() >= 2 && name[1] == ':'))
        return "an absolute name: " + shown;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        if (name.compare(start, end - start, "..") == 0)
            return "a \"..\" component: " + shown;
        start = end + 1;
    }
    if (hasControlCharacter(name))
        return "a control character in a name: " + shown;
    switch (archiveEntryType(entry)) {
    case EntryType::File:
    case EntryType::Folder: return {};
    case EntryType::SymbolicLink: return "a symbolic link: " + shown;
    case EntryType::HardLink: return "a hard link: " + shown;
    case EntryType::Special: return "a special file: " + shown;
    case EntryType::Unstated: return "an entry whose type the listing does not state: " + shown;
    case EntryType::Unknown: break;
    }
    return "an entry of an unknown type: " + shown;
}

std::string unpackedSizeFault(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& staging)
{
    std::uint64_t total = 0;
    for (const ArchiveEntry& entry : entries) {
        if (std::string fault = addEntrySize(total, entry); !fault.empty())
            return fault;
    }
    return freeSpaceFault(total, staging);
}

bool ListingCheck::refuse(std::string why)
{
    fault_ = std::move(why);
    return false;
}

bool ListingCheck::read(std::string_view piece)
{
    if (!fault_.empty())
        return false;
    // The bound holds for each line, whether it came in one piece or in many.
    const auto tooLong = [this] {
        return refuse("the package's listing cannot be read: a line of more than " + std::to_string(MaxListingLine) +
                      " bytes");
    };
    while (!piece.empty()) {
        const std::size_t end = piece.find('\n');
        if (partialLine_.size() + std::min(end, piece.size()) > MaxListingLine)
            return tooLong();
        if (end == std::string_view::npos) {
            partialLine_ += piece;
            return true;
        }
        bool taken = false;
        if (partialLine_.empty()) {
            taken = takeLine(trimLineEnd(piece.substr(0, end)));
        } else {
            partialLine_ += piece.substr(0, end);
            taken = takeLine(trimLineEnd(partialLine_));
            partialLine_.clear();
        }
        if (!taken)
            return false;
        piece.remove_prefix(end + 1);
    }
    return true;
}

bool ListingCheck::takeLine(std::string_view line)
{
    switch (part_) {
    case Part::Banner:
        // The archiver's greeting and the name of the package, then "--" before its properties.
        if (line == "--")
            part_ = Part::Properties;
        return true;
    case Part::Properties: {
        const bool commentOpens = std::exchange(commentOpens_, false);
        if (line == "----------")
            return endProperties();
        if (line.empty())
            return true;
        if (commentOpens && line == "{") {
            part_ = Part::Comment;
            return true;
        }
        if (const std::optional<Property> property = propertyOf(line)) {
            if (property->name == "Type") {
                if (!listedType_.empty())
                    return refuse("the package's listing states more than one type");
                listedType_ = property->value;
            }
            if (property->name == "Comment") {
                if (std::exchange(commentStated_, true))
                    return refuse("the package's listing states more than one comment");
                commentOpens_ = property->value.empty();
            }
            return true;
        }
        // Warnings and errors ("WARNINGS:", "There are data after the end of archive").
        if (reported_.size() < 300)
            reported_ += (reported_.empty() ? "" : " ") + shownLine(line);
        return true;
    }
    case Part::Comment:
        // The comment's text, up to the first "}" line. A comment with a "}" line of its own leaves
        // the rest of its text outside, and after it the archiver's "}", which no other comment can
        // take (one is stated at most) and which is neither a property nor an entry's line: the
        // package is refused, and no text of a comment passes for an entry.
        if (line == "}")
            part_ = Part::Properties;
        return true;
    case Part::Entries: break;
    }
    if (line.empty())
        return true;
    const std::optional<Property> property = propertyOf(line);
    if (!property)
        return refuse("the package's listing holds a line that is no entry's: " + shownLine(line));
    if (property->name == "Path") {
        if (!checkLastEntry())
            return false;
        if (entries_.size() >= MaxPackageEntries)
            return refuse("the package holds more than " + std::to_string(MaxPackageEntries) + " entries");
    }
    if (std::string fault = takeEntryProperty(entries_, statedProperties_, *property); !fault.empty())
        return refuse(std::move(fault));
    return true;
}

bool ListingCheck::endProperties()
{
    if (!reported_.empty())
        return refuse("the archiver reports a fault in the package: " + reported_);
    if (listedType_.empty())
        return refuse("the package's listing does not state its type");
    type_ = packageTypeOf(listedType_);
    if (!type_)
        return refuse("the package is of type " + shownLine(listedType_) +
                      ", which no update package is made as (7z, zip or tar)");
    part_ = Part::Entries;
    return true;
}

bool ListingCheck::checkLastEntry()
{
    if (checked_ == entries_.size())
        return true;
    const ArchiveEntry& entry = entries_.back();
    ++checked_;
    if (std::string fault = archiveEntryFault(entry); !fault.empty())
        return refuse("the package holds " + fault);
    if (std::string fault = addEntrySize(total_, entry); !fault.empty())
        return refuse("the package is too large: " + fault);
    return true;
}

bool ListingCheck::finish()
{
    if (!fault_.empty())
        return false;
    if (!partialLine_.empty()) {
        const std::string last = std::exchange(partialLine_, {});
        if (!takeLine(trimLineEnd(last)))
            return false;
    }
    if (part_ != Part::Entries)
        return refuse("the package's listing cannot be read");
    if (!checkLastEntry())
        return false;
    if (entries_.empty())
        return refuse("the package is empty");
    if (std::string fault = freeSpaceFault(total_, staging_); !fault.empty())
        return refuse("the package is too large: " + fault);
    return true;
}

} // namespace valkyn

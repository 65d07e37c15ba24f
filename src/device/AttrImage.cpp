#include "device/AttrImage.h"

#include <cstdio>
#include <cstring>

namespace {

// Multi-byte values are high byte first: 0x01, 0x63 is a container record size of 355 and 0x00,
// 0x83 a file record size of 131.
const uint8_t kDefaultHeader[kHeaderSize] = {0x01, 0x28, 0x7E, 0x04, 0x01, 0x63, 0x08, 0x00,
                                             0x83, 0x04, 0x00, 0x00, 0x00, 0x00, 0x08};

bool Terminated(const char* field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

bool IsBool(uint8_t b)
{
    return b == 0 || b == 1;
}

// Copying avoids casting a pointer into the byte array, where a record may be misaligned for its
// type. Rec must be trivially copyable, and sizeof(Rec) bytes must be readable at p.
template <typename Rec>
Rec ReadRec(const uint8_t* p)
{
    Rec r;
    memcpy(&r, p, sizeof r);
    return r;
}

}  // namespace

AttrImage::AttrImage()
{
    memcpy(_bytes.data(), kDefaultHeader, sizeof kDefaultHeader);
}

bool AttrImage::Unwritten() const
{
    for (uint8_t b : _bytes)
        if (b != 0)
            return false;
    return true;
}

// Returns a bit mask, 0 when the header matches: 1 for the version byte, 2 for the nid bytes, 4
// for table sizes. Faults add up, so a wrong version with a wrong record size gives 5. Bytes 10 to
// 13 are not compared.
int AttrImage::HeaderFaults() const
{
    int faults = 0;
    if (_bytes[0] != kDefaultHeader[0])
        faults |= 1;
    if (_bytes[1] != kDefaultHeader[1] || _bytes[2] != kDefaultHeader[2])
        faults |= 2;
    for (size_t i = 3; i < 9; ++i)
        if (_bytes[i] != kDefaultHeader[i])
            faults |= 4;
    // The table sizes the layout depends on.
    if (_bytes[9] != kContCount || _bytes[14] != kFileCount)
        faults |= 4;
    return faults;
}

std::string AttrImage::HeaderProblem() const
{
    int faults = HeaderFaults();
    const uint8_t* h = _bytes.data();
    std::string text;
    char part[160];
    // Appends whatever part holds at that moment, so each message must be added before the next
    // one is formatted into the same buffer.
    auto add = [&text, &part] {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    if (faults & 2) {
        snprintf(part, sizeof part, "nid support 0x%04x read is 0x%02x%02x", 0x287E, h[1], h[2]);
        add();
    }
    if (faults & 1) {
        snprintf(part, sizeof part, "p11 attribute version support 0x%02x read is 0x%02x", kDefaultHeader[0],
                 h[0]);
        add();
    }
    if (faults & 4) {
        // Entries and record size of each table, and the counts of the flag areas.
        auto u = [h](size_t i) { return static_cast<unsigned>(h[i]); };
        snprintf(part, sizeof part,
                 "bad table sizes: containers %u x %u (%u flags), files %u x %u (%u flags); "
                 "supported %zu x %zu, %zu x %zu",
                 u(3), u(4) << 8 | u(5), u(9), u(6), u(7) << 8 | u(8), u(14), kContCount, kContRecSize,
                 kFileCount, kFileRecSize);
        add();
    }
    return text;
}

// Expects a header without table faults, since slots are located by the built-in counts and sizes.
// Returns one line per dropped entry, naming the first check that failed.
std::vector<std::string> AttrImage::DropBadEntries()
{
    std::vector<std::string> dropped;
    char line[128];
    for (size_t i = 0; i < kContCount; ++i) {
        uint8_t& flag = _bytes[kContFlags + i];
        // Records of unused slots are left untouched and unchecked; PendingFile may still find a
        // name in them.
        if (flag == 0)
            continue;
        ContAttr c = Cont(i);
        // The flag is tested against 0 and 1 because it is a raw byte: 2 counts as in use above,
        // yet is dropped here. An entry that passes has an Index equal to its slot, an idLen
        // within its array and terminated texts.
        const char* why = !IsBool(flag)                          ? "exist flag"
                          : c.Index != i                         ? "index"
                          : c.idLen > sizeof c.id                ? "identifier length"
                          : !Terminated(c.name, sizeof c.name)   ? "container name"
                          : !Terminated(c.app, sizeof c.app)     ? "application name"
                          : !Terminated(c.Label, sizeof c.Label) ? "label"
                                                                 : nullptr;
        if (why) {
            snprintf(line, sizeof line, "container entry %zu dropped: bad %s", i, why);
            dropped.push_back(line);
            flag = 0;
            // Zeroing the record as well as the flag leaves no stale name behind; for files it
            // also makes the slot blank to BlankFreeFile.
            memset(&_bytes[ContOffset(i)], 0, kContRecSize);
        }
    }
    for (size_t i = 0; i < kFileCount; ++i) {
        uint8_t& flag = _bytes[kFileFlags + i];
        if (flag == 0)
            continue;
        FileAttr f = File(i);
        const char* why = !IsBool(flag)                                          ? "exist flag"
                          : f.Index != i                                         ? "index"
                          : f.idLen > sizeof f.ObjectID                          ? "identifier length"
                          : !IsBool(f.IsPrivate) || !IsBool(f.IsModifyable)      ? "flags"
                          : !Terminated(f.name, sizeof f.name)                   ? "file name"
                          : !Terminated(f.app, sizeof f.app)                     ? "application name"
                          : !Terminated(f.Label, sizeof f.Label)                 ? "label"
                                                                                 : nullptr;
        if (why) {
            snprintf(line, sizeof line, "file entry %zu dropped: bad %s", i, why);
            dropped.push_back(line);
            flag = 0;
            memset(&_bytes[FileOffset(i)], 0, kFileRecSize);
        }
    }
    return dropped;
}

ContAttr AttrImage::Cont(size_t i) const
{
    return ReadRec<ContAttr>(&_bytes[ContOffset(i)]);
}

FileAttr AttrImage::File(size_t i) const
{
    return ReadRec<FileAttr>(&_bytes[FileOffset(i)]);
}

std::vector<ContAttr> AttrImage::UsedConts() const
{
    std::vector<ContAttr> out;
    for (size_t i = 0; i < kContCount; ++i)
        if (ContInUse(i))
            out.push_back(Cont(i));
    return out;
}

std::vector<FileAttr> AttrImage::UsedFiles() const
{
    std::vector<FileAttr> out;
    for (size_t i = 0; i < kFileCount; ++i)
        if (FileInUse(i))
            out.push_back(File(i));
    return out;
}

// Slot 0 is a valid answer, so callers must test the optional itself and not the number in it.
std::optional<size_t> AttrImage::FreeCont() const
{
    for (size_t i = 0; i < kContCount; ++i)
        if (!ContInUse(i))
            return i;
    return std::nullopt;
}

std::optional<size_t> AttrImage::BlankFreeFile() const
{
    // Blank is judged by the record's first byte alone.
    for (size_t i = 0; i < kFileCount; ++i)
        if (!FileInUse(i) && _bytes[FileOffset(i)] == 0)
            return i;
    return std::nullopt;
}

std::optional<size_t> AttrImage::FreeFile() const
{
    // Blank slots go first so that records still held in unused slots survive as long as possible.
    // If slot 0 is unused but filled and slot 1 is blank, the result is 1; slot 0 is given out
    // once no blank slot is left.
    if (std::optional<size_t> blank = BlankFreeFile())
        return blank;
    for (size_t i = 0; i < kFileCount; ++i)
        if (!FileInUse(i))
            return i;
    return std::nullopt;
}

// Looks for a record that is filled in while its slot is still flagged unused, the reverse of
// FindFile.
std::optional<size_t> AttrImage::PendingFile(const char* name, const char* app) const
{
    // A zeroed record has an empty name, so an empty search name could match a blank slot.
    if (!*name)
        return std::nullopt;
    for (size_t i = 0; i < kFileCount; ++i) {
        if (FileInUse(i))
            continue;
        FileAttr f = File(i);
        if (FieldText(f.name, sizeof f.name) == name && FieldText(f.app, sizeof f.app) == app)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> AttrImage::FindCont(const char* name, const char* app) const
{
    for (size_t i = 0; i < kContCount; ++i) {
        if (!ContInUse(i))
            continue;
        ContAttr c = Cont(i);
        if (FieldText(c.name, sizeof c.name) == name && FieldText(c.app, sizeof c.app) == app)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> AttrImage::FindFile(const char* name, const char* app) const
{
    for (size_t i = 0; i < kFileCount; ++i) {
        if (!FileInUse(i))
            continue;
        FileAttr f = File(i);
        if (FieldText(f.name, sizeof f.name) == name && FieldText(f.app, sizeof f.app) == app)
            return i;
    }
    return std::nullopt;
}

bool AttrImage::Patch(size_t offset, const uint8_t* src, size_t len)
{
    // Comparing len with the space left, instead of adding it to offset, keeps a huge len from
    // wrapping around. A refused patch changes nothing.
    if (offset > kImageSize || len > kImageSize - offset)
        return false;
    memcpy(&_bytes[offset], src, len);
    return true;
}

// Accepts label@id@OneApp@digit@digit, where a non-empty id field starts with a byte giving its
// length. For example, Key@, a byte of value 3, then abc@OneApp@1@2 yields label Key, id abc and
// the numbers 1 and 2.
std::optional<OneAppName> ParseOneAppName(const std::string& listed)
{
    // Work on a bounded copy split at the at signs; all five fields must be there.
    if (listed.size() > 255)
        return std::nullopt;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t at = listed.find('@', start);
        fields.push_back(listed.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    if (fields.size() != 5)
        return std::nullopt;
    OneAppName n;
    n.label = fields[0];
    const std::string& idField = fields[1];
    if (!idField.empty()) {
        // The length byte must count exactly the characters after it: for abc the field has 4
        // bytes and the first is 3. The size limit leaves at most 30 characters of id.
        if (idField.size() >= 32 || static_cast<uint8_t>(idField[0]) != idField.size() - 1)
            return std::nullopt;
        for (size_t i = 1; i < idField.size(); ++i)
            if (idField[i] < 0x20 || idField[i] > 0x7E)
                return std::nullopt;
        n.id = idField.substr(1);
    }
    if (fields[2] != "OneApp")
        return std::nullopt;
    // Exactly one decimal digit is taken, so an empty field or 10 fails.
    auto digit = [](const std::string& s, uint8_t& out) {
        if (s.size() != 1 || s[0] < '0' || s[0] > '9')
            return false;
        out = static_cast<uint8_t>(s[0] - '0');
        return true;
    };
    if (!digit(fields[3], n.first) || !digit(fields[4], n.second))
        return std::nullopt;
    return n;
}

std::string OneAppMultiString(const std::string& listed)
{
    std::string out = listed;
    for (char& c : out)
        if (c == '@')
            c = '\0';
    // This NUL ends the last field and counts in size(): a@b becomes four bytes, a, NUL, b, NUL.
    out.push_back('\0');
    return out;
}

// Needs room for a terminator, so a 32-byte field takes at most 31 characters. Longer text is
// refused whole, not cut, and the field is left zeroed.
bool CopyField(char* field, size_t size, const std::string& text)
{
    memset(field, 0, size);
    if (text.size() >= size)
        return false;
    memcpy(field, text.data(), text.size());
    return true;
}

// Stops at the first NUL or at the end of the field, so an unterminated record in an unused slot
// can be read without running past it.
std::string FieldText(const char* field, size_t size)
{
    const void* end = memchr(field, '\0', size);
    return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

std::string OneAppObjectName(const std::string& label, const std::string& id, const std::string& tail)
{
    std::string out = label;
    out.push_back('\0');
    // An empty id writes no length byte, leaving an empty field between two NULs. The length must
    // fit one byte; ids from ParseOneAppName do.
    if (!id.empty()) {
        out.push_back(static_cast<char>(id.size()));
        out += id;
    }
    out.push_back('\0');
    out += "OneApp";
    out.push_back('\0');
    out += tail;
    // Two NULs follow the tail whatever it ends with. Label Key, id abc and tail 1 give 19 bytes.
    out.append(2, '\0');
    return out;
}

std::string OneAppNumbers(unsigned first, unsigned second)
{
    std::string out = std::to_string(first);
    out.push_back('\0');
    out += std::to_string(second);
    out.push_back('\0');
    return out;
}

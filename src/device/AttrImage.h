// The attribute image: the PKCS#11 attributes that SKF cannot hold (labels,
// identifiers, flags, a stable number per object), 2491 bytes of a fixed
// layout, kept on the token, on disk or in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t kImageSize = 2491;
constexpr size_t kHeaderSize = 23;
constexpr size_t kContCount = 4, kContRecSize = 355, kContFlags = 10, kContRecs = 1071;
constexpr size_t kFileCount = 8, kFileRecSize = 131, kFileFlags = 15, kFileRecs = 23;

#pragma pack(push, 1)
struct ContAttr {
    char name[64];
    char app[32];
    uint8_t Index;
    uint8_t firstNum;  // first number of a kind-1 name
    uint8_t zero;
    char Label[128];
    uint8_t idLen;
    uint8_t id[127];
};
struct FileAttr {
    char name[32];
    char app[32];
    uint8_t Index;
    uint8_t IsPrivate;
    uint8_t IsModifyable;
    char Label[32];
    uint8_t idLen;
    uint8_t ObjectID[31];
};
#pragma pack(pop)
static_assert(sizeof(ContAttr) == kContRecSize);
static_assert(sizeof(FileAttr) == kFileRecSize);
static_assert(kContRecs + kContCount * kContRecSize == kImageSize);
static_assert(kFileRecs + kFileCount * kFileRecSize == kContRecs);

// Operations of p11_OptCont and p11_OptFile.
enum AttrOp { ATTR_CREATE = 1, ATTR_DELETE = 2, ATTR_UPDATE = 7 };

class AttrImage {
public:
    // The default image: the header and every entry free.
    AttrImage();

    uint8_t* data() { return _bytes.data(); }
    const uint8_t* data() const { return _bytes.data(); }
    static constexpr size_t size() { return kImageSize; }

    // Every byte zero: a file made and never written (SKF_CreateFile fills
    // it so; the first write was cut off), which holds no image at all.
    bool Unwritten() const;
    // 0 when bytes 0-8 are those of the default header; otherwise which of
    // them are wrong: bit 0 the version, bit 1 the identifier (nid), bit 2
    // the table sizes.
    int HeaderFaults() const;
    // The log text for those faults, naming what was read: the identifier,
    // the version, the table sizes. Empty when there are none.
    std::string HeaderProblem() const;
    // Drops every entry in use that does not hold together (index, lengths,
    // terminators, flags); returns a line per dropped entry for the log.
    std::vector<std::string> DropBadEntries();

    bool ContInUse(size_t i) const { return _bytes[kContFlags + i] == 1; }
    bool FileInUse(size_t i) const { return _bytes[kFileFlags + i] == 1; }
    ContAttr Cont(size_t i) const;
    FileAttr File(size_t i) const;
    std::vector<ContAttr> UsedConts() const;
    std::vector<FileAttr> UsedFiles() const;
    std::optional<size_t> FreeCont() const;
    // A free entry, one that names no file being written when there is one.
    std::optional<size_t> FreeFile() const;
    // A free entry that names no file at all.
    std::optional<size_t> BlankFreeFile() const;
    // The free entry whose record names this file: the file an unfinished
    // write made, no object's.
    std::optional<size_t> PendingFile(const char* name, const char* app) const;
    // The entry in use with this name in this application.
    std::optional<size_t> FindCont(const char* name, const char* app) const;
    std::optional<size_t> FindFile(const char* name, const char* app) const;

    // Byte ranges of the parts of the image, for writes through the store.
    static size_t ContOffset(size_t i) { return kContRecs + kContRecSize * i; }
    static size_t FileOffset(size_t i) { return kFileRecs + kFileRecSize * i; }
    static size_t ContFlagOffset(size_t i) { return kContFlags + i; }
    static size_t FileFlagOffset(size_t i) { return kFileFlags + i; }

    // Copies len bytes in at offset; false (and nothing written) when the
    // range leaves the image.
    bool Patch(size_t offset, const uint8_t* src, size_t len);

private:
    std::array<uint8_t, kImageSize> _bytes{};
};

// Fields of a kind-1 object name ("label@<len><id>@OneApp@n1@n2").
struct OneAppName {
    std::string label;
    std::string id;  // identifier bytes, without the length byte
    uint8_t first = 0;
    uint8_t second = 0;
};
// Splits a listed kind-1 name; nothing when the name is not of that form.
std::optional<OneAppName> ParseOneAppName(const std::string& listed);
// Turns the at signs of a listed name into zero bytes: the form SKF takes.
std::string OneAppMultiString(const std::string& listed);

// Copies text into a fixed field, always terminated; false when it does not fit.
bool CopyField(char* field, size_t size, const std::string& text);
// The text of a field up to its terminator (or its end).
std::string FieldText(const char* field, size_t size);

// The name of an object of a kind-1 device as SKF takes it: label,
// identifier field and marker as consecutive strings, then tail (what the
// call takes after them), in a zero-filled end.
std::string OneAppObjectName(const std::string& label, const std::string& id, const std::string& tail);
// The two numbers of a create or rename tail ("1\0" "0\0").
std::string OneAppNumbers(unsigned first, unsigned second);

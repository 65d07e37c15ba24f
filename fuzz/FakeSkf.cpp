/*
 * Answers SKF calls from one token held in memory. InstallFakeSkf binds the functions to an API
 * table; a target calls Reset and fills Token(), and calls through the table then read or change
 * that same state. Name lists go out through List, which keeps the bytes it copies apart from the
 * lengths it claims. Incoming handles are ignored, and the shared state has no lock, so calls must
 * come from one thread at a time.
 */
#include "FakeSkf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/AttrImage.h"

namespace fuzz {

namespace {

FakeToken g_token;
// The one application handle the fake hands out.
int g_app;

ULONG List(const FakeList& l, LPSTR buf, ULONG* size)
{
    if (!size)
        return SAR_INVALIDPARAMERR;
    if (!buf) {
        *size = l.reported;
        return SAR_OK;
    }
    // Writes no more than the caller's room, but may claim anything.
    size_t n = std::min<size_t>(*size, l.bytes.size());
    // *size is read as the room before the claim replaces it: ten bytes into a room of four copy
    // four and, with got unset, answer ten, still with SAR_OK.
    memcpy(buf, l.bytes.data(), n);
    *size = l.got.value_or(static_cast<ULONG>(l.bytes.size()));
    return SAR_OK;
}

ULONG DEVAPI EnumApplication(DEVHANDLE, LPSTR buf, ULONG* size)
{
    return List(g_token.apps, buf, size);
}
ULONG DEVAPI EnumFiles(HAPPLICATION, LPSTR buf, ULONG* size)
{
    return List(g_token.files, buf, size);
}
ULONG DEVAPI EnumContainer(HAPPLICATION, LPSTR buf, ULONG* size)
{
    return List(g_token.conts, buf, size);
}
ULONG DEVAPI OpenApplication(DEVHANDLE, LPSTR, HAPPLICATION* h)
{
    *h = &g_app;
    return SAR_OK;
}
ULONG DEVAPI CloseApplication(HAPPLICATION)
{
    return SAR_OK;
}
ULONG DEVAPI UseObjId(HAPPLICATION)
{
    return SAR_OK;
}
ULONG DEVAPI ReadFile(HAPPLICATION, LPSTR name, ULONG offset, ULONG size, BYTE* out, ULONG* outLen)
{
    if (strcmp(name, "P11_Attr_V1") != 0 || !g_token.hasImage)
        return SAR_FILE_NOT_EXIST;
    const std::string& img = g_token.image;
    // An offset at or past the end gives 0, which also keeps the unsigned subtraction from
    // wrapping. With a 100-byte image, offset 90, and size and room 64, ten bytes are copied.
    size_t n = offset < img.size() ? std::min<size_t>({size, *outLen, img.size() - offset}) : 0;
    memcpy(out, img.data() + std::min<size_t>(offset, img.size()), n);
    *outLen = g_token.imageGot.value_or(static_cast<ULONG>(n));
    return SAR_OK;
}
ULONG DEVAPI WriteFile(HAPPLICATION, LPSTR name, ULONG offset, BYTE* data, ULONG size)
{
    if (strcmp(name, "P11_Attr_V1") != 0 || !g_token.hasImage)
        return SAR_FILE_NOT_EXIST;
    // Tested in this order because offset + size could wrap; once offset fits, the subtraction
    // cannot.
    if (offset > kImageSize || size > kImageSize - offset)
        return SAR_INDATALENERR;
    g_token.written.resize(kImageSize, '\0');
    memcpy(&g_token.written[offset], data, size);
    g_token.image = g_token.written;
    // CreateFile does not add to this count.
    ++g_token.writes;
    return SAR_OK;
}
ULONG DEVAPI CreateFile(HAPPLICATION, LPSTR, ULONG size, ULONG, ULONG)
{
    if (g_token.hasImage)
        return SAR_FILE_ALREADY_EXIST;
    g_token.hasImage = true;
    g_token.image.assign(size, '\0');
    g_token.written = g_token.image;
    return SAR_OK;
}
// Takes a name out of the file list; an honest list stays honest.
bool Unlist(FakeList& l, const std::string& name)
{
    std::string out;
    bool found = false;
    size_t at = 0;
    while (at < l.bytes.size()) {
        size_t end = l.bytes.find('\0', at);
        if (end == std::string::npos)
            end = l.bytes.size();
        if (end == at)
            break;  // the list's end
        std::string entry = l.bytes.substr(at, end - at);
        // Only the first match goes; a duplicate stays listed.
        if (entry == name && !found)
            found = true;
        else
            out += entry + '\0';
        at = end + 1;
    }
    if (!found)
        return false;
    // Judged before bytes changes. A claim set apart from the real size stays as the target set
    // it.
    const bool honest = l.reported == l.bytes.size() && !l.got;
    l.bytes = out + std::string(2, '\0');
    if (honest)
        l.reported = static_cast<ULONG>(l.bytes.size());
    return true;
}

ULONG DEVAPI DeleteFile(HAPPLICATION, LPSTR name)
{
    const bool image = strcmp(name, "P11_Attr_V1") == 0;
    // Runs for the image too, so its name leaves the list with the file. A listed name without an
    // image still answers SAR_OK.
    const bool listed = Unlist(g_token.files, name);
    if (image && g_token.hasImage) {
        g_token.hasImage = false;
        return SAR_OK;
    }
    return listed ? SAR_OK : SAR_FILE_NOT_EXIST;
}

}  // namespace

FakeToken& Token()
{
    return g_token;
}

void Reset()
{
    // Assigned in place, so references from Token() stay valid.
    g_token = FakeToken();
}

void InstallFakeSkf(CSkfApi& api)
{
    api.p_SKF_EnumApplication = EnumApplication;
    api.p_SKF_EnumFiles = EnumFiles;
    api.p_SKF_EnumContainer = EnumContainer;
    api.p_SKF_OpenApplication = OpenApplication;
    api.p_SKF_CloseApplication = CloseApplication;
    api.p_SKF_P11UseObjIDOn = UseObjId;
    api.p_SKF_ReadFile = ReadFile;
    api.p_SKF_WriteFile = WriteFile;
    api.p_SKF_CreateFile = CreateFile;
    api.p_SKF_DeleteFile = DeleteFile;
}

std::string SkfList(const std::vector<std::string>& names)
{
    // The names "A" and "BC" give A, 0, B, C, 0, 0: six bytes.
    std::string out;
    for (const std::string& n : names) {
        out += n;
        out.push_back('\0');
    }
    out.push_back('\0');
    return out;
}

FakeList HonestList(std::string bytes)
{
    FakeList l;
    // Read before the move, after which the content of bytes is unspecified.
    l.reported = static_cast<ULONG>(bytes.size());
    l.bytes = std::move(bytes);
    return l;
}

}  // namespace fuzz

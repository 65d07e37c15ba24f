// The token's application and the attribute image of an opened device, over
// the SKF library: what the device layer's operations share. The records
// and their homes (memory, the SKF file P11_Attr_V1, a local file) are
// described in AttrImage.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "device/AttrImage.h"
#include "device/SkfApi.h"

struct DevRecord;
struct DevListing;

class CTokenStore {
public:
    explicit CTokenStore(const CSkfApi& api) : _api(api) {}
    CTokenStore(const CTokenStore&) = delete;
    CTokenStore& operator=(const CTokenStore&) = delete;

    const CSkfApi& Api() const { return _api; }

    // The token's application, its cached logins verified again.
    CK_RV OpenApp(DevRecord& dev);
    void CloseApp(DevRecord& dev);

    // The image as the token holds it now. Outside a transaction every read
    // goes to its store; inside one the copy read first serves (the lock
    // keeps other programs out) and follows this program's writes.
    CK_RV ReadObjAttr(DevRecord& dev, AttrImage& out);
    // The SKF device lock for a change of several steps (bounded wait), and
    // its end; nested calls share the outermost lock. Taking it drops the
    // working copy of the image. CKR_DEVICE_ERROR when it cannot be had in
    // time. DevTxn holds one for a scope.
    CK_RV BeginTxn(DevRecord& dev, const char* fn);
    void EndTxn(DevRecord& dev);
    // Drops the working copy of the image: the next read goes to the token.
    void ForgetImage(DevRecord& dev);
    CK_RV WriteObjAttr(DevRecord& dev, size_t offset, const uint8_t* data, size_t len);
    // One file entry's record into image and the token, its flag untouched.
    CK_RV PutFileRecord(DevRecord& dev, AttrImage& image, size_t entry, const FileAttr& rec);
    // The image's header checked and its records brought in line with the
    // device. A header that is not this layout's sets the record's imageFault.
    CK_RV CheckVersion(DevRecord& dev);
    // The image of a token just wiped: the working copies go (P11_Attr_V1
    // went with its application), a local image of the record's image
    // fault is replaced by the default one, and the fault ends.
    CK_RV ResetImage(DevRecord& dev);
    CK_RV OptCont(int op, DevRecord& dev, ContAttr& rec, AttrImage& image);
    CK_RV OptFile(int op, DevRecord& dev, FileAttr& rec, AttrImage& image);
    // The device's serial, and its hold on the local image it names.
    CK_RV ClaimLocalImage(DevRecord& dev);

    // Name lists of SKF: names out, the SKF code back.
    ULONG dev_EnumApp(DEVHANDLE hDev, std::vector<std::string>& names);
    ULONG dev_EnumFile(HAPPLICATION hApp, std::vector<std::string>& names);
    ULONG dev_EnumCont(HAPPLICATION hApp, std::vector<std::string>& names);

private:
    CK_RV P11Attr_UpdateBelongTo(DevRecord& dev);
    ULONG ListContFile(DevRecord& dev, DevListing& out);
    ULONG FindP11AttrFile(DevRecord& dev, bool& found);
    CK_RV LoadFileImage(DevRecord& dev);
    std::string LocalImagePath(const DevRecord& dev) const;
    CK_RV ReadLocalImage(const DevRecord& dev, AttrImage& out);
    CK_RV WriteLocalImage(DevRecord& dev, size_t offset, const uint8_t* data, size_t len);

    const CSkfApi& _api;
};

// Containers of the token's application as the key-pair code of CESafeDev
// sees them: finding one by name or number, its SKF name, the pairs it
// holds, and making a new one. Shared by Devlib_Container.cpp and
// Devlib_Import.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/ESafeDev.h"

namespace cont {

// Results of this subject that callers recognise.
constexpr CK_RV kRvBadKeyType = 0x80000210;      // neither CKK_RSA nor CKK_SM2
constexpr CK_RV kRvOtherAlgorithm = 0x80000068;  // container holds the other algorithm
constexpr CK_RV kRvPairExists = 0x8000020D;      // the pair asked for is there already

// Blob sizes the device may report: checked before any length is used.
bool RsaBitsOk(uint32_t bits);
constexpr uint32_t kEccBits = 256;

// Label and ID of a request, checked against the fields that hold them.
struct KeyName {
    std::string label;
    std::vector<uint8_t> id;  // without the signature pair's "#1"
    bool signPair = false;    // the ID ended in "#1" (or the caller said so)
};
// ID of more than two bytes ending in "#1": the signature pair's.
bool HasSignSuffix(const CK_BYTE* id, CK_ULONG idLen);
// Fills name; CKR_ATTRIBUTE_VALUE_INVALID for a label or ID over its field
// (or that a kind-1 name cannot carry). dropSuffix: "#1" selects the pair.
CK_RV ParseKeyName(const DevRecord& dev, const char* label, const CK_BYTE* id, CK_ULONG idLen, bool dropSuffix,
                   KeyName& name, const char* fn);
std::string IdText(const std::vector<uint8_t>& id);
// The identifier a container record holds.
std::string ContId(const ContAttr& c);
// Whether a kind-1 name carries label and identifier so that the device's
// listing gives them back unchanged.
bool Kind1Name(const std::string& label, const std::string& id);
// Gives the kind-1 container of the record (by its number) a new label and
// identifier.
ULONG Rename(const CSkfApi& api, HAPPLICATION app, const ContAttr& rec, const std::string& label,
             const std::string& id);

// The attribute image, a failure to read it logged and marked as the device's.
CK_RV ReadImage(CTokenStore& store, DevRecord& dev, AttrImage& image, const char* fn);

// Records of the token's application: by ID first, then by label; an
// empty label or ID matches nothing.
std::optional<ContAttr> FindByName(const AttrImage& image, const DevRecord& dev, const KeyName& name);
// By number, and when obj is named, only while the record still names that container.
std::optional<ContAttr> FindByNumber(const AttrImage& image, const DevRecord& dev, const DevObjRef& obj);
// CKR_OBJECT_HANDLE_INVALID for an object the token no longer holds where this
// program knew it (another program deleted or replaced it), DEV_ERR_SELF for
// a number that was never known by name.
CK_RV NotThere(const DevObjRef& obj);

// The name SKF takes for the record's container (the kind-1 open form on
// kind-1 devices), as a buffer with its zero bytes.
std::string SkfName(const DevRecord& dev, const ContAttr& rec);
ULONG Open(const CSkfApi& api, HAPPLICATION app, const DevRecord& dev, const ContAttr& rec, SkfContainer& out,
           const char* fn);

// The record of a device object index, and its container opened (the
// application stays open as long as this lives).
struct OpenedCont {
    OpenedCont(CTokenStore& store, DevRecord& dev) : app(store, dev), h(store.Api()) {}
    OpenedApp app;
    SkfContainer h;
    ContAttr rec{};
};
enum class Found { Yes, NoRecord, Error };
// NoRecord: no record of that number (rv NotThere) or its container is gone
// (rv the SKF code, or NotThere for a named object); every failure is logged
// and left in rv. A named object on a device whose names are plain is opened
// by its name alone: no image read.
Found OpenByNumber(CTokenStore& store, DevRecord& dev, const DevObjRef& obj, OpenedCont& oc, CK_RV& rv,
                   const char* fn);

// Which pairs a container holds, with their public-key blobs.
struct Pairs {
    bool enc = false, sign = false;
    std::vector<uint8_t> encPub, signPub;
};
ULONG HeldPairs(const CSkfApi& api, HCONTAINER h, Pairs& pairs);

// The container a generation or import goes to: the one found by name, or
// a new one with its record. Refuses the other algorithm, a pair that
// exists (unless samePub equals its public key: then present is set), and
// an encryption pair without the signature pair that seals its envelope
// (SkfRv(SAR_KEYNOTFOUNTERR), nothing created).
struct Target {
    ContAttr rec{};
    bool created = false;
    bool present = false;
};
CK_RV ContainerFor(CTokenStore& store, DevRecord& dev, const KeyName& name, CK_KEY_TYPE keyType, bool isEnc,
                   const std::vector<uint8_t>* samePub, Target& out, const char* fn);
// Removes a container and its record (a new container whose pair failed,
// or a deleted signature pair's).
CK_RV Drop(CTokenStore& store, DevRecord& dev, const ContAttr& rec, const char* fn);

// A software SM2 key pair in SKF blobs (the encryption pair of GenKeyPair).
CK_RV DF_GenExtECCKey(ECCPRIVATEKEYBLOB& pri, ECCPUBLICKEYBLOB& pub);

}  // namespace cont

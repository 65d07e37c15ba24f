// Key objects: the attributes every key holds, and the bases of public,
// private and secret keys.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "objects/KeyOperation.h"
#include "objects/P11Object.h"

// The result with which the device refuses a pair that its container holds already.
constexpr CK_RV kDevPairExists = 0x8000020Dul;
// Longest label and identifier a container record keeps (its identifier field
// takes a signature pair's identifier with its "#1" suffix dropped).
constexpr size_t kMaxKeyLabel = 127;
constexpr size_t kMaxKeyId = 127;

class CKeyObject : public CStorageObject {
public:
    CKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);

    bool GetBoolAttr(CK_ATTRIBUTE_TYPE type) const { return GetBool(type); }
    CK_KEY_TYPE KeyType() const { return GetUlong(CKA_KEY_TYPE, CKK_VENDOR_DEFINED); }
    // An attribute's bytes (empty when absent).
    std::vector<uint8_t> Bytes(CK_ATTRIBUTE_TYPE type) const;

    // Says what the half of a container's pair can do: only the signature
    // pair signs and verifies, neither pair recovers. Usages the template
    // turned off stay off.
    void ReportPairUsage(bool signPair);

    // Starts an operation with this key for a usage (CKA_ENCRYPT,
    // CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY,
    // CKA_VERIFY_RECOVER) and mechanism; the operation copies what it needs.
    // CKR_KEY_FUNCTION_NOT_PERMITTED for a usage the key class cannot serve,
    // CKR_MECHANISM_INVALID for a mechanism it does not take.
    virtual CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                               std::unique_ptr<CKeyOperation>& op) const;

protected:
    // Renames the key's container after a change of label or ID.
    CK_RV PushKeyNames();
    // A token key built from the device's descriptor: both pairs encrypt and
    // decrypt, the signature pair signs and verifies.
    void TakeDeviceUsage();
    // Reads the public values of the half the device index names.
    CK_RV ReadPubKey(const DevObjRef& index, std::vector<uint8_t>& first, std::vector<uint8_t>& second) const;
    // InitPrivateAttr of the asymmetric keys: the public values of this
    // object's half through store, then the usage of its pair.
    using PublicStore = std::function<CK_RV(const std::vector<uint8_t>&, const std::vector<uint8_t>&)>;
    CK_RV InitFromDevice(const PublicStore& store);
    // Imports the record into the container that label or ID name, stores
    // the new device index and the names the key reached the token with.
    CK_RV ImportToContainer(bool isPrivate, const void* record);
};

class CPublicKeyObj : public CKeyObject {
public:
    explicit CPublicKeyObj(CK_KEY_TYPE keyType);
    // The public half cannot leave the token on its own: it goes with its
    // container, when the private half of the signature pair is destroyed.
    CK_RV DelFromToken() override;
    CK_RV ModifyPrivateAttr() override;
    CK_ULONG GetObjectSize() const override { return 0; }
};

// Deletes a session key pair's container when the last object that holds
// it goes, so that session keys cannot fill the token's containers.
class CContainerLease {
public:
    explicit CContainerLease(std::function<void()> release) : _release(std::move(release)) {}
    ~CContainerLease()
    {
        if (_release)
            _release();
    }
    CContainerLease(const CContainerLease&) = delete;
    CContainerLease& operator=(const CContainerLease&) = delete;

private:
    std::function<void()> _release;
};

class CPrivateKeyObj : public CKeyObject {
public:
    explicit CPrivateKeyObj(CK_KEY_TYPE keyType);

    // C_GenerateKeyPair after both templates are stored: settles label, ID
    // and pair, has the device make the pair and fills both objects. A token
    // pair that asks for signing and decryption becomes the encryption pair
    // of a container that holds its signature pair already.
    CK_RV GenKeyPair(CPublicKeyObj& pub, bool tokenPair);
    // Deletes the private half on the device (the whole container for the
    // signature pair); the device refuses what it cannot delete.
    CK_RV DelFromToken() override;
    CK_RV ModifyPrivateAttr() override;
    CK_ULONG GetObjectSize() const override { return 0; }
    // The device made the pair in a container: label and ID as given,
    // isEnc 1 for the encryption pair.
    virtual CK_RV GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                                CPublicKeyObj& pub) = 0;

protected:
    // A signature pair the device made but that could not be read back goes
    // again (with its container), so that no half-made pair stays listed.
    void DropMadePair(bool isEnc, uint32_t priIndex);

public:

    // Held by both halves of a session pair.
    std::shared_ptr<CContainerLease> _Lease;
};

// Label and ID with which a key reaches a container. An empty label is
// invented from the device's random bytes ("XXXX-XXXX-XXXX-XXXX"); an empty
// ID is the label. signPair tells whether the ID named the signature pair
// ("#1" at its end, dropped here).
struct KeyNames {
    std::string label;
    std::vector<uint8_t> id;
    bool signPair = false;
};
CK_RV SettleKeyNames(const CStorageObject& key, KeyNames& names);
// The ID of a pair's objects: a signature pair's ends in "#1".
std::vector<uint8_t> PairId(const std::vector<uint8_t>& id, bool signPair);
bool EndsWithPairMark(const std::vector<uint8_t>& id);
// Stores label and ID into a key object.
CK_RV StoreKeyNames(CP11Object& key, const std::string& label, const std::vector<uint8_t>& id);
// True when the object lives in container number of the token's application.
bool InContainer(const CP11Object& o, uint32_t number);
// The container number whose deletion the object's DelFromToken brings
// (the private half of a signature pair), or nothing.
std::optional<uint32_t> DeletedContainer(const CStorageObject& o);
// Handles of the listed objects that live in container number.
std::vector<CK_OBJECT_HANDLE> ContainerObjects(const std::vector<std::unique_ptr<CP11Object>>& list,
                                               uint32_t number);

// A small token in memory for the object model and the session: data files,
// certificates, descriptors to enumerate, a login, and failures on demand.
#pragma once

#include <algorithm>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "RefusingDevLib.h"

class StoreDev : public RefusingDevLib {
public:
    using Bytes = std::vector<uint8_t>;
    struct File {
        std::string label;
        Bytes id, value;
        bool isPrivate = false, modifiable = true;
    };
    // The map is ordered, so enumeration lists the files by ascending index.
    std::map<uint32_t, File> files;   // by device object index
    std::map<uint32_t, Bytes> certs;  // by device object index
    std::vector<DevObjInfo> publicDescs, privateDescs;  // besides the data files
    // Logins, enumeration and certificate reads are not logged here.
    std::vector<std::string> calls;   // "Write CKA_LABEL", "DeleteDataObject", ...
    // 0 for nobody, 1 for the user, 2 for the security officer.
    CK_ULONG login = 0;
    // The call of this name fails with failRv.
    std::string failOn;
    CK_RV failRv = 0x8000000Aul;

    CK_ULONG CheckDevState(char*) override { return CKS_T_EXIST; }
    CK_RV OpenDev(const char*, DevHandle& h) override
    {
        // The handle just has to be non-null; no method here looks at it again.
        h = this;
        return CKR_OK;
    }
    CK_RV CloseDev(DevHandle) override { return CKR_OK; }
    CK_RV GetTokenInfo(DevHandle, CK_TOKEN_INFO_PTR p) override
    {
        *p = CK_TOKEN_INFO{};
        // PINs of 6 to 16 characters are announced, but Login does not check the length.
        p->ulMaxPinLen = 16;
        p->ulMinPinLen = 6;
        return CKR_OK;
    }
    CK_RV Login(DevHandle, CK_USER_TYPE who, CK_UTF8CHAR_PTR, CK_ULONG) override
    {
        // Any PIN is accepted. CKU_SO gives 2 and every other user type gives 1.
        login = who == CKU_SO ? 2 : 1;
        return CKR_OK;
    }
    CK_RV Logout(DevHandle, CK_USER_TYPE) override
    {
        login = 0;
        return CKR_OK;
    }
    CK_ULONG DevLoginState(DevHandle) override { return login; }
    // Lists the data files of the class, then the descriptors given.
    CK_RV EnumDevObj(DevHandle, CK_BBOOL isPrivate, DevObjInfo* p, CK_ULONG_PTR n) override
    {
        // Everything is gathered first, so that the size is known before the caller's array is
        // touched.
        std::vector<DevObjInfo> all;
        for (const auto& [index, f] : files) {
            // The flag is a byte, so it is turned into a bool first; any non-zero value then
            // selects the private files.
            if (f.isPrivate != (isPrivate != 0))
                continue;
            DevObjInfo d = Desc(CKO_DATA, index, f.label, std::string(f.id.begin(), f.id.end()));
            d.FileIndex = objindex::Number(index);
            d.Attr1 = f.isPrivate;
            d.Attr2 = f.modifiable;
            all.push_back(d);
        }
        const auto& extra = isPrivate ? privateDescs : publicDescs;
        all.insert(all.end(), extra.begin(), extra.end());
        // On entry *n is the room in p counted in descriptors, on success the number written. When
        // the room is too small, p and *n stay as they were.
        if (all.size() > *n)
            return CKR_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < all.size(); ++i)
            p[i] = all[i];
        *n = all.size();
        return CKR_OK;
    }

    CK_RV CreateDataObject(DevHandle, const char* label, const CK_BYTE* id, uint8_t idLen, CK_BBOOL priv,
                           CK_BBOOL modifiable, CK_ULONG, uint32_t& index, UKDataObj& rec) override
    {
        if (Fails("CreateDataObject"))
            return failRv;
        uint32_t n = static_cast<uint32_t>(files.size()) + 1;
        index = objindex::Make(0, objindex::kDataObject, n);
        File f;
        f.label = label;
        f.id.assign(id, id + idLen);
        f.isPrivate = priv != 0;
        f.modifiable = modifiable != 0;
        files[index] = f;
        rec = UKDataObj{};
        rec.Index = static_cast<uint8_t>(n);
        return CKR_OK;
    }
    CK_RV WriteDataObject(DevHandle, const DevObjRef& ref, const CK_ATTRIBUTE& a, UKDataObj) override
    {
        const uint32_t index = ref.index;
        std::string name = "Write " + AttrName(a.type);
        if (Fails(name))
            return failRv;
        auto it = files.find(index);
        if (it == files.end())
            return 0xFFFFFFFFul;
        const auto* p = static_cast<const uint8_t*>(a.pValue);
        if (!p)
            return CKR_OK;
        if (a.type == CKA_VALUE)
            it->second.value.assign(p, p + a.ulValueLen);
        else if (a.type == CKA_OBJECT_ID)
            it->second.id.assign(p, p + a.ulValueLen);
        else if (a.type == CKA_LABEL)
            it->second.label.assign(reinterpret_cast<const char*>(p), a.ulValueLen);
        return CKR_OK;
    }
    CK_RV DeleteDataObject(DevHandle, const DevObjRef&, UKDataObj rec) override
    {
        if (Fails("DeleteDataObject"))
            return failRv;
        for (auto it = files.begin(); it != files.end(); ++it) {
            const File& f = it->second;
            bool sameId = std::equal(f.id.begin(), f.id.end(), rec.ObjectID) &&
                          (f.id.size() == sizeof rec.ObjectID || rec.ObjectID[f.id.size()] == 0);
            if (f.label == rec.Label && sameId) {
                files.erase(it);
                return CKR_OK;
            }
        }
        return 0xFFFFFFFFul;
    }
    CK_RV GetDataValAndMsg(DevHandle, UKDataObj rec, CK_BYTE_PTR value, CK_ULONG_PTR valueLen, CK_BYTE_PTR second,
                           CK_ULONG_PTR secondLen) override
    {
        calls.push_back("GetDataValAndMsg");
        for (const auto& [index, f] : files) {
            if (objindex::Number(index) != rec.Index)
                continue;
            if ((value && *valueLen < f.value.size()) || (second && *secondLen < f.value.size()))
                return CKR_BUFFER_TOO_SMALL;
            if (value && !f.value.empty())
                memcpy(value, f.value.data(), f.value.size());
            if (second && !f.value.empty())
                memcpy(second, f.value.data(), f.value.size());
            *valueLen = *secondLen = f.value.size();
            return CKR_OK;
        }
        return 0xFFFFFFFFul;
    }

    CK_RV WriteCert(DevHandle, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE* p, CK_ULONG n,
                    uint32_t& index) override
    {
        if (Fails("WriteCert"))
            return failRv;
        index = objindex::Make(objindex::kEncPair, objindex::kCertificate, static_cast<uint32_t>(certs.size()) + 1);
        certs[index].assign(p, p + n);
        return CKR_OK;
    }
    CK_RV ReadCert(DevHandle, const DevObjRef& ref, CK_BYTE_PTR p, CK_ULONG_PTR n) override
    {
        const uint32_t index = ref.index;
        auto it = certs.find(index);
        if (it == certs.end())
            return 0xFFFFFFFFul;
        if (*n < it->second.size())
            return CKR_BUFFER_TOO_SMALL;
        memcpy(p, it->second.data(), it->second.size());
        *n = it->second.size();
        return CKR_OK;
    }
    CK_RV DeleteCert(DevHandle, const DevObjRef& ref) override
    {
        const uint32_t index = ref.index;
        if (Fails("DeleteCert"))
            return failRv;
        return certs.erase(index) ? CKR_OK : 0xFFFFFFFFul;
    }
    CK_RV ModifyDevObj(DevHandle, const DevObjRef&, const char*, const CK_BYTE*, CK_ULONG) override
    {
        return Fails("ModifyDevObj") ? failRv : CKR_OK;
    }

    size_t Count(const std::string& call) const
    {
        size_t n = 0;
        // Names must match exactly: "Write CKA_LABEL" does not count towards "Write". Failed calls
        // count too.
        for (const auto& c : calls)
            n += c == call;
        return n;
    }

private:
    bool Fails(const std::string& call)
    {
        // Logged before the comparison, so a call made to fail still shows up in Count.
        calls.push_back(call);
        return call == failOn;
    }
    static std::string AttrName(CK_ATTRIBUTE_TYPE t)
    {
        switch (t) {
        case CKA_VALUE: return "CKA_VALUE";
        case CKA_LABEL: return "CKA_LABEL";
        case CKA_OBJECT_ID: return "CKA_OBJECT_ID";
        case CKA_APPLICATION: return "CKA_APPLICATION";
        // Other types appear in decimal, so a write of CKA_ID, 0x102, is logged as "Write 258".
        default: return std::to_string(t);
        }
    }
};

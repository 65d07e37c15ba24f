// Owning types for SKF handles, so that no return path leaves an
// application, container or key open, and the one mapping of SKF codes.
#pragma once

#include <utility>

#include "cryptoki.h"
#include "device/SkfApi.h"

// An SKF code as the layers above see it: its own value with bit 31 set.
inline CK_RV SkfRv(ULONG code)
{
    return code == SAR_OK ? CKR_OK : CK_RV(code) | 0x80000000u;
}

// One SKF handle and the SKF function that closes it.
template <typename H, ULONG (*Close)(const CSkfApi&, H)>
class SkfHandle {
public:
    explicit SkfHandle(const CSkfApi& api) : _api(&api) {}
    SkfHandle(const CSkfApi& api, H h) : _api(&api), _h(h) {}
    ~SkfHandle() { reset(); }
    SkfHandle(SkfHandle&& o) noexcept : _api(o._api), _h(std::exchange(o._h, nullptr)) {}
    SkfHandle& operator=(SkfHandle&& o) noexcept
    {
        if (this != &o) {
            reset();
            _api = o._api;
            _h = std::exchange(o._h, nullptr);
        }
        return *this;
    }
    SkfHandle(const SkfHandle&) = delete;
    SkfHandle& operator=(const SkfHandle&) = delete;

    H get() const { return _h; }
    explicit operator bool() const { return _h != nullptr; }
    // For the SKF call that opens it; whatever was held is closed first.
    H* out()
    {
        reset();
        return &_h;
    }
    H release() { return std::exchange(_h, nullptr); }
    void reset()
    {
        if (_h)
            Close(*_api, _h);
        _h = nullptr;
    }

private:
    const CSkfApi* _api;
    H _h = nullptr;
};

namespace skfclose {
inline ULONG App(const CSkfApi& api, HAPPLICATION h) { return SKF(api, SKF_CloseApplication, h); }
inline ULONG Container(const CSkfApi& api, HCONTAINER h) { return SKF(api, SKF_CloseContainer, h); }
inline ULONG Handle(const CSkfApi& api, HANDLE h) { return SKF(api, SKF_CloseHandle, h); }
}  // namespace skfclose

using SkfApp = SkfHandle<HAPPLICATION, skfclose::App>;
using SkfContainer = SkfHandle<HCONTAINER, skfclose::Container>;
// Session keys and hashes.
using SkfKey = SkfHandle<HANDLE, skfclose::Handle>;

#include "device/DevTxn.h"

#include "device/ESafeDev.h"
#include "log/Log.h"

namespace {
// How long a change waits for another program's change to finish.
constexpr ULONG kTxnLockTimeout = 5000;
}  // namespace

CK_RV CTokenStore::BeginTxn(DevRecord& dev, const char* fn)
{
    if (dev.lockDepth > 0) {
        ++dev.lockDepth;
        return CKR_OK;
    }
    ULONG r = SKF(_api, SKF_LockDev, dev.hDev, kTxnLockTimeout);
    // A library without the device lock still serves one program at a time.
    if (r == SAR_NOTSUPPORTYETERR) {
        P11_LOG(LOG_WARN, "[%s] ---->SKF_LockDev not supported: changes go unguarded (%s:%d)", fn, P11_SRC);
    } else if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_LockDev Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return r == SAR_TIMEOUTERR ? CKR_DEVICE_ERROR : SkfRv(r);
    }
    // Nothing this program knew of a token that another program initialised
    // again since the device opened is written to the new one.
    if (InitialisedSince(dev.serial, dev.seen)) {
        SKF(_api, SKF_UnlockDev, dev.hDev);
        P11_LOG(LOG_ERROR, "[%s] ---->the token was initialised again by another program (%s:%d)", fn, P11_SRC);
        return SkfRv(SAR_DEVICE_REMOVED);
    }
    dev.lockDepth = 1;
    // What was read before the lock may be another program's past.
    ForgetImage(dev);
    // A kind-1 image lives in this program alone: the names on the device
    // tell what the others made, renamed and destroyed since.
    if (dev.objIdFlag) {
        if (CK_RV rv = P11Attr_UpdateBelongTo(dev); rv != CKR_OK) {
            EndTxn(dev);
            return rv;
        }
    }
    return CKR_OK;
}

void CTokenStore::EndTxn(DevRecord& dev)
{
    if (dev.lockDepth == 0 || --dev.lockDepth > 0)
        return;
    ForgetImage(dev);
    SKF(_api, SKF_UnlockDev, dev.hDev);
}

DevTxn::DevTxn(CTokenStore& store, DevRecord& dev, const char* fn)
    : _store(store), _dev(dev), _rv(store.BeginTxn(dev, fn))
{
}

DevTxn::~DevTxn()
{
    if (_rv == CKR_OK)
        _store.EndTxn(_dev);
}

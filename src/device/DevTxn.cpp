#include "device/DevTxn.h"

#include "device/ESafeDev.h"
#include "log/Log.h"

namespace {
// How long a change waits for another program's change to finish.
constexpr ULONG kTxnLockTimeout = 5000;
}  // namespace

DevTxn::DevTxn(CTokenStore& store, DevRecord& dev, const char* fn) : _store(store), _dev(dev)
{
    if (_dev.lockDepth > 0) {
        ++_dev.lockDepth;
        return;
    }
    ULONG r = SKF(_store.Api(), SKF_LockDev, _dev.hDev, kTxnLockTimeout);
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_LockDev Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        _rv = r == SAR_TIMEOUTERR ? CKR_DEVICE_ERROR : SkfRv(r);
        return;
    }
    _outermost = true;
    ++_dev.lockDepth;
    // What was read before the lock may be another program's past.
    _store.ForgetImage(_dev);
}

DevTxn::~DevTxn()
{
    if (_rv != CKR_OK)
        return;
    if (--_dev.lockDepth > 0 || !_outermost)
        return;
    _store.ForgetImage(_dev);
    SKF(_store.Api(), SKF_UnlockDev, _dev.hDev);
}

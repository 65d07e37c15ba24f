// A change of the token as one transaction: the SKF device lock is held from
// the first step to the last, and the attribute image is read again under it,
// so that no step works on what another program has changed meanwhile.
#pragma once

#include "device/TokenStore.h"

struct DevRecord;

class DevTxn {
public:
    // Waits for the device lock (bounded); nested transactions on the same
    // device share the outermost one.
    DevTxn(CTokenStore& store, DevRecord& dev, const char* fn);
    ~DevTxn();
    DevTxn(const DevTxn&) = delete;
    DevTxn& operator=(const DevTxn&) = delete;
    // CKR_OK, or CKR_DEVICE_ERROR when the lock could not be had in time
    // (CKR_DEVICE_REMOVED for a device that is gone, or a token another
    // program initialised again since the device opened): nothing was done.
    CK_RV Result() const { return _rv; }

private:
    CTokenStore& _store;
    DevRecord& _dev;
    CK_RV _rv;
};

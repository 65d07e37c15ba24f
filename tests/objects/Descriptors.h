// Token object descriptors as the device hands them out, for tests.
#pragma once

#include <cstring>
#include <string>

#include "device/Devlib.h"

inline DevObjInfo Desc(CK_OBJECT_CLASS c, uint32_t index, const std::string& label, const std::string& id)
{
    DevObjInfo d{};
    d.ObjClass = static_cast<uint32_t>(c);
    d.Index = index;
    d.LabelLen = static_cast<uint32_t>(label.size());
    memcpy(d.Label, label.data(), label.size());
    d.IDLen = static_cast<uint32_t>(id.size());
    memcpy(d.ID, id.data(), id.size());
    return d;
}

#include "objects/P11Factory.h"

#include "device/ESafeDev.h"
#include "common/NoDestructor.h"
#include "log/Log.h"

CP11Factory* CP11Factory::GetInstance()
{
    // Built once even under concurrent callers; lives with the process.
    static NoDestructor<CP11Factory> factory;
    return factory.get();
}

CP11Factory::CP11Factory()
{
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", "CP11Factory::CP11Factory", P11_SRC);
    AddDevLib(std::make_unique<CESafeDev>());
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", "CP11Factory::CP11Factory", P11_SRC);
}

CDevLib* CP11Factory::GetSupportDev(bool restart)
{
    if (restart)
        _pos = 0;
    else if (_pos < _DevList.size())
        ++_pos;
    return _pos < _DevList.size() ? _DevList[_pos].get() : nullptr;
}

void CP11Factory::AddDevLib(std::unique_ptr<CDevLib> dev)
{
    if (dev)
        _DevList.push_back(std::move(dev));
}

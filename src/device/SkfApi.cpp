#include "device/SkfApi.h"

#include "log/Log.h"

bool CSkfApi::Load(const char* path, std::string& why)
{
    static const char* fn = "CESafeDev::InitDevEnv";
    Unload();
    if (!_lib.Open(path, why))
        return false;
#define ZD_SKF_BIND(name)                                                                       \
    p_##name = reinterpret_cast<decltype(p_##name)>(_lib.Symbol(#name));                         \
    if (!p_##name)                                                                               \
        P11_LOG(LOG_WARN, "[%s] ---->GetProcAddress %s Err Code: 0x%08x (%s:%d)", fn, #name, 127u, \
                P11_SRC);
    ZD_SKF_FUNCTIONS(ZD_SKF_BIND)
#undef ZD_SKF_BIND
    return true;
}

void CSkfApi::Unload()
{
#define ZD_SKF_CLEAR(name) p_##name = nullptr;
    ZD_SKF_FUNCTIONS(ZD_SKF_CLEAR)
#undef ZD_SKF_CLEAR
    _lib.Close();
}

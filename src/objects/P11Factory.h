// The process-wide factory: owns the device libraries the system supports.
#pragma once

#include <memory>
#include <vector>

#include "device/Devlib.h"

class CP11Factory {
public:
    // Created on first use, never destroyed: it outlives every library object.
    static CP11Factory* GetInstance();

    // Walks the device libraries: the first call of a walk (restart true)
    // returns the first one; nullptr at the end of the list.
    CDevLib* GetSupportDev(bool restart);

    // At unload: lets the device libraries go (and with them the SKF library).
    void ReleaseDevLibs()
    {
        std::vector<std::unique_ptr<CDevLib>>().swap(_DevList);
        _pos = 0;
    }

    // Adds a device library to the list; the factory owns it.
    void AddDevLib(std::unique_ptr<CDevLib> dev);

    CP11Factory();

private:
    std::vector<std::unique_ptr<CDevLib>> _DevList;
    size_t _pos = 0;
};

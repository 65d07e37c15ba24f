// A process-lifetime object that is never destroyed, so that nothing that
// runs at unload (the detach trace, a late call) finds it gone.
#pragma once

#include <new>
#include <utility>

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        new (_storage) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T* get() { return std::launder(reinterpret_cast<T*>(_storage)); }

private:
    alignas(T) unsigned char _storage[sizeof(T)];
};

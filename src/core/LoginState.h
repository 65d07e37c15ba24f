// Who is logged in to a token, as the slot and the device record keep it.
#pragma once

#include "cryptoki.h"

enum class LoginState : CK_ULONG { None = 0, User = 1, SO = 2 };

// The user type a session follows after a logout (CKU_SO and CKU_USER otherwise).
constexpr CK_USER_TYPE kLoggedOut = 0xFF;

// The session-state user type that follows a slot's login state.
constexpr CK_USER_TYPE UserTypeOf(LoginState s)
{
    return s == LoginState::SO ? CKU_SO : s == LoginState::User ? CKU_USER : kLoggedOut;
}

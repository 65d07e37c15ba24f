// Helpers of the call trace that the exported C_* functions write into the
// agent log.
#pragma once

#include "cryptoki.h"
#include "log/Log.h"
#include "entry/varnop11.h"

#define AGENT_LOG(level, ...) (LogEnabled(level) ? WriteLog(level, g_agentLog, "agent", __VA_ARGS__) : void())

namespace agent {

void In(const char* fn, const char* src, int line);
// The failure line "[fn] fn[CKR_NAME]"; returns rv.
CK_RV Fail(const char* fn, CK_RV rv, const char* src, int line);
CK_RV Ok(const char* fn, const char* src, int line);

// A buffer dump "[fn] label(len)" followed by the bytes.
void Dump(const char* fn, const char* label, const void* data, CK_ULONG len, const char* src,
          int line);
// The header of a dump without the bytes, for plain text and random data.
void DumpHeader(const char* fn, const char* label, const void* data, CK_ULONG len,
                const char* src, int line);
// A template: type lines, and value dumps unless values is false.
void Template(const char* fn, const char* name, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
              bool values, const char* src, int line);
void MechanismParameter(const char* fn, CK_MECHANISM_PTR pMechanism, const char* src, int line);
// An output behind a length pointer: "(null)" line, or the buffer
// (dumped, or only its header when secret).
void Output(const char* fn, const char* lenLabel, const char* bufLabel, const void* buf,
            const CK_ULONG* pulLen, bool secret, const char* src, int line);
// An output handle: "(null)" line or its value.
void Handle(const char* fn, const char* label, const CK_ULONG* ph, const char* src, int line);

// A count or value shown as text, "(null)" for a NULL pointer.
struct Text {
    char s[80];
    const char* c_str() const { return s; }
};
Text Count(const CK_ULONG* p);
Text Mechanism(const CK_MECHANISM* p);
// A blank-padded field of an info structure, terminated for %s.
Text Field(const CK_UTF8CHAR* field, size_t size);
unsigned long Ptr(const void* p);

}  // namespace agent

#define AG_SRC SrcBase(__FILE__), __LINE__
#define AG_CALL(name, ...) (FunctionReady(IDX_##name) ? i##name(__VA_ARGS__) : CKR_FUNCTION_FAILED)

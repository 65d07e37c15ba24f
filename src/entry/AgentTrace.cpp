/*
 * Writes the agent log lines that trace a call: entry, arguments, outputs and result. The helpers
 * take the caller's function name, source file and line, so a line points at the traced call and
 * not at this code. Byte values go through Dump, while DumpHeader gives just label and length for
 * data that must stay out of the log. The Text helpers format a value for use inside a caller's
 * own log line.
 */
#include "entry/AgentTrace.h"

#include <cstdio>
#include <cstring>

#include "objects/KeyMaterial.h"
#include "log/P11Names.h"

namespace agent {


void In(const char* fn, const char* src, int line)
{
    AGENT_LOG(LOG_TRACE, "[%s] in (%s:%d)", fn, src, line);
}

// Hands rv back unchanged, so a caller can log and return in one statement.
CK_RV Fail(const char* fn, CK_RV rv, const char* src, int line)
{
    AGENT_LOG(LOG_ERROR, "[%s] %s[%s] (%s:%d)", fn, fn, ResultName(rv).c_str(), src, line);
    return rv;
}

CK_RV Ok(const char* fn, const char* src, int line)
{
    AGENT_LOG(LOG_TRACE, "[%s] return (%s:%d)", fn, src, line);
    return CKR_OK;
}

// Makes no secrecy decision of its own; callers must hold back key material before they get here.
void Dump(const char* fn, const char* label, const void* data, CK_ULONG len, const char* src,
          int line)
{
    WriteLogHex(LOG_DEBUG, g_agentLog, "agent", data, len, "[%s] %s(%lu) (%s:%d)", fn, label, len,
                src, line);
}

void DumpHeader(const char* fn, const char* label, const void* data, CK_ULONG len,
                const char* src, int line)
{
    // Same presence rule as a dump: nothing for no data.
    if (data && len)
        AGENT_LOG(LOG_DEBUG, "[%s] %s(%lu) (%s:%d)", fn, label, len, src, line);
}

// Logs each attribute's type, and its value only when values is set. A null template with a zero
// count leaves no line.
void Template(const char* fn, const char* name, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
              bool values, const char* src, int line)
{
    if (!pTemplate) {
        if (ulCount)
            AGENT_LOG(LOG_INFO, "[%s] %s(null) (%s:%d)", fn, name, src, line);
        return;
    }
    char label[64];
    snprintf(label, sizeof label, "%s[i].pValue", name);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        AGENT_LOG(LOG_INFO, "[%s] %s[%d].type(%s) (%s:%d)", fn, name, static_cast<int>(i),
                  AttributeName(a.type).c_str(), src, line);
        // The type of a key material attribute is logged above, its value never.
        // CK_UNAVAILABLE_INFORMATION is a marker with all bits set, and taken as a length it would
        // make the dump run far past the buffer.
        if (values && !IsKeyMaterialAttribute(a.type) && a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            Dump(fn, label, a.pValue, a.ulValueLen, src, line);
    }
}

void MechanismParameter(const char* fn, CK_MECHANISM_PTR pMechanism, const char* src, int line)
{
    if (pMechanism)
        Dump(fn, "pMechanism->pParameter", pMechanism->pParameter, pMechanism->ulParameterLen, src,
             line);
}

// Reads *pulLen as the number of bytes in buf, so it belongs after the call that sets it. With
// secret set, the length is logged without the bytes.
void Output(const char* fn, const char* lenLabel, const char* bufLabel, const void* buf,
            const CK_ULONG* pulLen, bool secret, const char* src, int line)
{
    if (!pulLen) {
        AGENT_LOG(LOG_INFO, "[%s] %s(null) (%s:%d)", fn, lenLabel, src, line);
        return;
    }
    if (secret)
        DumpHeader(fn, bufLabel, buf, *pulLen, src, line);
    else
        Dump(fn, bufLabel, buf, *pulLen, src, line);
}

void Handle(const char* fn, const char* label, const CK_ULONG* ph, const char* src, int line)
{
    if (!ph)
        AGENT_LOG(LOG_INFO, "[%s] %s(null) (%s:%d)", fn, label, src, line);
    else
        AGENT_LOG(LOG_INFO, "[%s] %s(%#lx) (%s:%d)", fn, label, *ph, src, line);
}

// Returned by value, so the text lives until the end of the log statement that uses it and needs
// no shared buffer.
Text Count(const CK_ULONG* p)
{
    Text t{};
    if (p)
        snprintf(t.s, sizeof t.s, "%lu", *p);
    else
        snprintf(t.s, sizeof t.s, "(null)");
    return t;
}

Text Mechanism(const CK_MECHANISM* p)
{
    Text t{};
    // The copy is needed because the string from MechanismName is gone after this statement.
    snprintf(t.s, sizeof t.s, "%s", p ? MechanismName(p->mechanism).c_str() : "(null)");
    return t;
}

// For fixed-width fields that carry no terminator: copies at most size bytes, cut to leave room
// for the final null.
Text Field(const CK_UTF8CHAR* field, size_t size)
{
    Text t{};
    size_t n = size < sizeof t.s - 1 ? size : sizeof t.s - 1;
    memcpy(t.s, field, n);
    t.s[n] = '\0';
    return t;
}

unsigned long Ptr(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace agent

// A small DER reader: just enough of X.509 to list a certificate's names,
// serial number and validity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptoki.h"

namespace der {

// A view of bytes inside the buffer that was read.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// One element: its tag, the whole encoding and the contents.
struct Element {
    uint8_t tag = 0;
    Span whole;
    Span contents;
};

// Reads the element at the start of in; false when it is malformed, uses a
// tag of more than one byte, an indefinite or non-minimal length, or runs past
// the end. rest is what follows it.
bool Read(Span in, Element& out, Span& rest);

struct CertFields {
    Span subject;  // the whole Name, tag and length included
    Span issuer;
    Span serial;   // the whole INTEGER, tag and length included
    CK_DATE notBefore{};
    CK_DATE notAfter{};
};

// The fields of a DER X.509 certificate, which must fill the buffer exactly.
bool ParseCertificate(const uint8_t* p, size_t n, CertFields& out);

// A UTCTime or GeneralizedTime as the calendar day it names.
bool ToDate(const Element& time, CK_DATE& out);

}  // namespace der

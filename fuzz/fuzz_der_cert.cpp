// DER certificates as a token or an application gives them: the element
// reader, the certificate fields and the X.509 object that derives
// CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER and the dates from its body.
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "objects/CertObj.h"
#include "objects/Der.h"

using fuzz::Check;

namespace {

bool Inside(der::Span s, const uint8_t* p, size_t n)
{
    return s.data >= p && s.size <= n && static_cast<size_t>(s.data - p) <= n - s.size;
}

// The header DER gives tag and length: short form below 128, else the
// fewest length bytes.
std::string Header(uint8_t tag, size_t len)
{
    std::string h(1, static_cast<char>(tag));
    if (len < 0x80) {
        h.push_back(static_cast<char>(len));
        return h;
    }
    std::string bytes;
    for (size_t v = len; v; v >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    h.push_back(static_cast<char>(0x80 | bytes.size()));
    return h + bytes;
}

// An element read must be its canonical encoding, inside what was read.
void CheckElement(const der::Element& e, der::Span in)
{
    Check(Inside(e.whole, in.data, in.size) && e.whole.data == in.data, "an element outside its input");
    Check(e.contents.data + e.contents.size == e.whole.data + e.whole.size, "contents not at the end");
    std::string h = Header(e.tag, e.contents.size);
    Check(h.size() + e.contents.size == e.whole.size && memcmp(h.data(), e.whole.data, h.size()) == 0,
          "an element read back differs from its encoding");
}

bool Digits(const CK_CHAR* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

void CheckDate(const CK_DATE& d)
{
    Check(Digits(d.year, 4) && Digits(d.month, 2) && Digits(d.day, 2), "a date of other than digits");
    int month = (d.month[0] - '0') * 10 + d.month[1] - '0', day = (d.day[0] - '0') * 10 + d.day[1] - '0';
    Check(month >= 1 && month <= 12 && day >= 1 && day <= 31, "a date outside the calendar");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every element at the top level, one after the other.
    der::Span in{data, size};
    der::Element e;
    der::Span rest;
    for (int i = 0; i < 64 && der::Read(in, e, rest); ++i) {
        CheckElement(e, in);
        Check(rest.data == e.whole.data + e.whole.size && rest.size == in.size - e.whole.size,
              "the rest does not follow the element");
        in = rest;
    }

    der::CertFields f;
    bool ok = der::ParseCertificate(data, size, f);
    if (ok) {
        for (der::Span s : {f.subject, f.issuer, f.serial}) {
            Check(Inside(s, data, size), "a field outside the certificate");
            der::Element fe;
            Check(der::Read(s, fe, rest) && rest.size == 0, "a field is not one element");
            CheckElement(fe, s);
        }
        CheckDate(f.notBefore);
        CheckDate(f.notAfter);
    }

    // The object takes what the parser takes, and the same fields.
    if (size > kMaxCertLen)
        return 0;
    CX509CertObj cert;
    if (cert.SetAttribute(CKA_VALUE, data, size) != CKR_OK)
        return 0;
    CK_RV rv = cert.DeriveFields(false);
    Check((rv == CKR_OK) == ok, "the object and the parser disagree");
    if (ok) {
        auto same = [&cert](CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
            const auto* v = cert.GetAttribute(t);
            return v && v->size() == n && (n == 0 || memcmp(v->data(), p, n) == 0);
        };
        Check(same(CKA_SUBJECT, f.subject.data, f.subject.size) && same(CKA_ISSUER, f.issuer.data, f.issuer.size) &&
                  same(CKA_SERIAL_NUMBER, f.serial.data, f.serial.size) &&
                  same(CKA_START_DATE, &f.notBefore, sizeof f.notBefore) &&
                  same(CKA_END_DATE, &f.notAfter, sizeof f.notAfter),
              "the object's fields differ from the certificate's");
    }
    return 0;
}

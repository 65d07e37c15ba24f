/*
 * Decodes DER in place and takes from an X.509 certificate the names, serial number and validity
 * dates. Read splits its input into one element and the remainder, Expect uses it to consume an
 * element of a required tag, and ParseCertificate chains both in the order the standard lays the
 * fields out. ToDate turns the two validity times into calendar days. Only those dates are copied:
 * the other results point into the caller's buffer and last no longer than it does.
 */
#include "objects/Der.h"

namespace der {

namespace {

constexpr uint8_t kInteger = 0x02, kSequence = 0x30, kUtcTime = 0x17, kGeneralizedTime = 0x18;
constexpr uint8_t kVersionTag = 0xA0;  // [0] EXPLICIT

// The cursor in advances only on a match; e may be overwritten even when the tag is wrong.
bool Expect(Span& in, uint8_t tag, Element& e)
{
    Span rest;
    if (!Read(in, e, rest) || e.tag != tag)
        return false;
    in = rest;
    return true;
}

bool Digits(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

int Two(const uint8_t* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

bool Read(Span in, Element& out, Span& rest)
{
    if (!in.data || in.size < 2)
        return false;
    const uint8_t* p = in.data;
    size_t n = in.size;
    uint8_t tag = p[0];
    if ((tag & 0x1F) == 0x1F)
        return false;  // tags beyond 30 do not occur in what we read
    size_t len = p[1], head = 2;
    if (len & 0x80) {
        size_t count = len & 0x7F;
        // Definite and minimal: 1 to 4 length bytes, no leading zero, long
        // form only above 127.
        if (count == 0 || count > 4 || n < 2 + count || p[2] == 0)
            return false;
        // Big-endian: for 30 82 01 0A, count is 2, len becomes 0x010A = 266 and head 4.
        len = 0;
        for (size_t i = 0; i < count; ++i)
            len = (len << 8) | p[2 + i];
        if (len < 0x80)
            return false;
        head += count;
    }
    // head is at most n here, so the subtraction cannot wrap, while head + len could where size_t
    // has 32 bits.
    if (len > n - head)
        return false;
    out.tag = tag;
    out.whole = {p, head + len};
    out.contents = {p + head, len};
    rest = {p + head + len, n - head - len};
    return true;
}

bool ToDate(const Element& time, CK_DATE& out)
{
    const uint8_t* p = time.contents.data;
    size_t n = time.contents.size;
    int year;
    size_t at;
    if (time.tag == kUtcTime) {
        // YYMMDDHHMM[SS]Z; years 50 to 99 are 19xx.
        if (n < 11 || !Digits(p, 10))
            return false;
        int yy = Two(p);
        // 49 gives 2049, 50 gives 1950.
        year = yy >= 50 ? 1900 + yy : 2000 + yy;
        at = 2;
    } else if (time.tag == kGeneralizedTime) {
        if (n < 13 || !Digits(p, 12))
            return false;
        year = Two(p) * 100 + Two(p + 2);
        at = 4;
    } else {
        return false;
    }
    // The digit checks above cover both pairs, so Two gets digits only: offsets 2 to 5 for
    // UTCTime, 4 to 7 for GeneralizedTime.
    int month = Two(p + at), day = Two(p + at + 2);
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    char y[5] = {static_cast<char>('0' + year / 1000), static_cast<char>('0' + year / 100 % 10),
                 static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10), 0};
    for (int i = 0; i < 4; ++i)
        out.year[i] = static_cast<CK_CHAR>(y[i]);
    out.month[0] = p[at];
    out.month[1] = p[at + 1];
    out.day[0] = p[at + 2];
    out.day[1] = p[at + 3];
    return true;
}

bool ParseCertificate(const uint8_t* p, size_t n, CertFields& out)
{
    Span all{p, n}, rest;
    Element cert, tbs, e;
    if (!Read(all, cert, rest) || cert.tag != kSequence || rest.size != 0)
        return false;
    Span body = cert.contents;
    if (!Expect(body, kSequence, tbs))
        return false;
    Span t = tbs.contents;
    // The version is optional; the serial number follows it.
    Span peek = t;
    // Without a version this reads the serial number instead; t then stays where it was and Expect
    // reads that element again.
    if (Read(peek, e, rest) && e.tag == kVersionTag)
        t = rest;
    Element serial, sigAlg, issuer, validity, subject, notBefore, notAfter;
    if (!Expect(t, kInteger, serial) || serial.contents.size == 0 || !Expect(t, kSequence, sigAlg) ||
        !Expect(t, kSequence, issuer) || !Expect(t, kSequence, validity) || !Expect(t, kSequence, subject))
        return false;
    Span v = validity.contents;
    if (!Read(v, notBefore, rest))
        return false;
    v = rest;
    if (!Read(v, notAfter, rest) || rest.size != 0)
        return false;
    CertFields f;
    if (!ToDate(notBefore, f.notBefore) || !ToDate(notAfter, f.notAfter))
        return false;
    f.subject = subject.whole;
    f.issuer = issuer.whole;
    f.serial = serial.whole;
    // Assigned only after every check has passed, so a failure leaves the caller's fields
    // untouched.
    out = f;
    return true;
}

}  // namespace der

// The DER reader on certificates that OpenSSL makes, compared with what
// OpenSSL reads from them, and on broken encodings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "TestCerts.h"
#include "objects/Der.h"

namespace {

using testcerts::Bytes;
using testcerts::CertDer;
using testcerts::CertSpec;
using testcerts::Der;
using testcerts::MakeCert;
using testcerts::X509Ptr;

// Checks the DER reader from two sides. Certificates built by MakeCert are parsed, and names,
// serial and dates are compared with OpenSSL's own encoding of the same fields; hand-made byte
// strings and damaged copies of a good certificate must be refused. Spans from the reader point
// into the parsed buffer, so they are copied into Bytes for comparison while that buffer is still
// alive.
Bytes SpanBytes(der::Span s)
{
    return Bytes(s.data, s.data + s.size);
}

// The CK_DATE OpenSSL's reading of the time gives.
std::string OsslDate(const ASN1_TIME* t)
{
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    char buf[40];
    // tm_year counts from 1900 and tm_mon from 0, so 31 January 2024 arrives as 124, 0, 31 and
    // becomes "20240131".
    snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string Date(const CK_DATE& d)
{
    // CK_DATE is eight characters with no terminator, so the length is given.
    return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

// The two-digit years fall on both sides of the century rule: 99 is 1999 and 50 is 1950. The
// second certificate thus ends before it begins, and the parser is still expected to read it.
const CertSpec kCerts[] = {
    {"SmallSerial", "01", "240131120000Z", "340131120000Z", "alice", "root"},
    // The high bit set: the INTEGER carries a leading zero byte.
    {"HighBitSerial", "80112233445566778899", "991231235959Z", "500101000000Z", "bob", "ca"},
    {"NegativeSerial", "-05", "20240229000000Z", "20991231000000Z", "carol", "ca"},
    // After 2049 the validity is a GeneralizedTime.
    {"GeneralizedTimes", "7fffffffffffffffffffffffffffffff", "20500101000000Z", "21000615101010Z", "dave",
     "an issuer whose name is long enough to need a long-form length in its encoding, which is "
     "more than one hundred and twenty seven bytes of text"},
};

class Certificates : public ::testing::TestWithParam<CertSpec> {};

}  // namespace

TEST_P(Certificates, FieldsAreWhatOpenSslReads)
{
    X509Ptr x = MakeCert(GetParam());
    Bytes der = CertDer(x.get());
    der::CertFields f;
    ASSERT_TRUE(der::ParseCertificate(der.data(), der.size(), f));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(SpanBytes(f.subject), (Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x.get()))));
    EXPECT_EQ(SpanBytes(f.issuer), (Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(x.get()))));
    // The whole DER INTEGER, tag and length included.
    EXPECT_EQ(SpanBytes(f.serial), (Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(x.get()))));
    EXPECT_EQ(Date(f.notBefore), OsslDate(X509_get0_notBefore(x.get())));
    EXPECT_EQ(Date(f.notAfter), OsslDate(X509_get0_notAfter(x.get())));
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Der, Certificates, ::testing::ValuesIn(kCerts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Der, BrokenEncodingsAreRefused)
{
    Bytes good = CertDer(MakeCert(kCerts[0]).get());
    der::CertFields f;
    // The undamaged bytes must parse first, or the refusals below would prove nothing.
    ASSERT_TRUE(der::ParseCertificate(good.data(), good.size(), f));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes indefinite = good;
    // A length byte of 0x80 means indefinite length, which BER allows and DER forbids.
    indefinite[1] = 0x80;
    Bytes notSequence = good;
    // 0x31 is the tag of a SET; a certificate starts with a SEQUENCE, 0x30.
    notSequence[0] = 0x31;
    Bytes longer = good;
    // Index 3 is the low length byte when the header has the form 30 82 hh ll.
    longer[3] = static_cast<uint8_t>(longer[3] + 1);  // outer length one past the end
    // In the non-minimal case 81 03 spends two bytes on a length that DER writes as 03.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x30}},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"trailing byte", trailing},
        {"indefinite length", indefinite},
        {"not a sequence", notSequence},
        {"length past the end", longer},
        {"non-minimal length", {0x30, 0x81, 0x03, 0x02, 0x01, 0x01}},
        {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1, 0}},
        {"multi-byte tag", {0x1F, 0x81, 0x01, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(der::ParseCertificate(c.bytes.data(), c.bytes.size(), f)) << c.what;
}

TEST(Der, ReadGivesContentsAndRest)
{
    // An OCTET STRING of two bytes followed by a NULL. The first element is 2 header bytes plus 2
    // of contents, so whole is 4 and the rest starts at offset 4.
    const uint8_t p[] = {0x04, 0x02, 0xAA, 0xBB, 0x05, 0x00};
    der::Element e;
    der::Span rest;
    ASSERT_TRUE(der::Read({p, sizeof p}, e, rest));
    EXPECT_EQ(e.tag, 0x04);
    EXPECT_EQ(SpanBytes(e.contents), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(e.whole.size, 4u);
    EXPECT_EQ(rest.size, 2u);
    EXPECT_EQ(rest.data, p + 4);
}

TEST(Der, TimesOutsideTheCalendarAreRefused)
{
    // Sets just the tag and the contents, without a header. The element points at the text, which
    // lasts because literals are passed.
    auto time = [](uint8_t tag, const char* text) {
        der::Element e;
        e.tag = tag;
        e.contents = {reinterpret_cast<const uint8_t*>(text), strlen(text)};
        return e;
    };
    CK_DATE d;
    // UTCTime years 00 to 49 belong to 2000 and 50 to 99 to 1900, so 49 and 50 test the border.
    EXPECT_TRUE(der::ToDate(time(0x17, "491231000000Z"), d));
    EXPECT_EQ(Date(d), "20491231");
    EXPECT_TRUE(der::ToDate(time(0x17, "500101000000Z"), d));
    EXPECT_EQ(Date(d), "19500101");
    EXPECT_FALSE(der::ToDate(time(0x17, "241301000000Z"), d));  // month 13
    EXPECT_FALSE(der::ToDate(time(0x17, "240100000000Z"), d));  // day 0
    EXPECT_FALSE(der::ToDate(time(0x17, "24x101000000Z"), d));
    EXPECT_FALSE(der::ToDate(time(0x18, "2401010000Z"), d));    // too short
    EXPECT_FALSE(der::ToDate(time(0x04, "240101000000Z"), d));  // not a time
}

/*
 * Checks the lookups that turn numeric codes into printable names, one lookup function per family
 * of codes. The first test feeds literal numbers and header constants and compares whole strings,
 * including the fallback text with the value in hex for codes that have no name. The second passes
 * further constants through the same functions and expects back the very identifier written in the
 * test.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/P11Names.h"

TEST(Names, KnownValuesAndFallbacks)
{
    // The fields are strings of their own, so each result is copied before the temporary that
    // produced it goes away. Top-bit values get a vendor text from ResultName, 0x80000000 itself
    // included, while AttributeName calls 0x80000101 unknown.
    struct {
        std::string got, want;
    } cases[] = {
        {ResultName(0x150).c_str(), "CKR_BUFFER_TOO_SMALL"},
        {ResultName(CKR_OK).c_str(), "CKR_OK"},
        {ResultName(CKR_FUNCTION_REJECTED).c_str(), "CKR_FUNCTION_REJECTED"},
        {ResultName(0x80000001).c_str(), "CKR_VENDOR_DEFINED: 0x80000001"},
        {ResultName(0x80000000).c_str(), "CKR_VENDOR_DEFINED: 0x80000000"},
        {ResultName(0x4).c_str(), "UNKNOWN-ERROR: 0x4"},
        {MechanismName(0x00010001).c_str(), "CKM_SM2_CRYPT"},
        {MechanismName(CKM_SSF33_ECB_PAD).c_str(), "CKM_SSF33_ECB_PAD"},
        {MechanismName(CKM_RSA_PKCS_KEY_PAIR_GEN).c_str(), "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {MechanismName(0x7777).c_str(), "UNKNOWN-MECH: 0x7777"},
        {AttributeName(0x00010001).c_str(), "CKA_SM2_CURVE_NAME"},
        {AttributeName(CKA_ALLOWED_MECHANISMS).c_str(), "CKA_ALLOWED_MECHANISMS"},
        {AttributeName(CKA_CLASS).c_str(), "CKA_CLASS"},
        {AttributeName(0x80000101).c_str(), "UNKNOWN-ATTR: 0x80000101"},
        {ClassName(CKO_PRIVATE_KEY).c_str(), "CKO_PRIVATE_KEY"},
        {ClassName(7).c_str(), "UNKNOWN-CLASS: 0x7"},
        {StateName(CKS_RW_SO_FUNCTIONS).c_str(), "CKS_RW_SO_FUNCTIONS"},
        {StateName(5).c_str(), "UNKNOWN-STATE: 0x5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Names, EveryNameLooksUpToItsOwnValue)
{
    // A value mistyped in the header would give a neighbour's name.
#define CHECK(table, name) EXPECT_STREQ(table(name).c_str(), #name)
    // The # operator takes the argument as spelled, so a constant that is itself a macro is still
    // compared by name and not by number.
    CHECK(ResultName, CKR_PIN_LOCKED);
    CHECK(ResultName, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    CHECK(ResultName, CKR_WRAPPED_KEY_LEN_RANGE);
    CHECK(MechanismName, CKM_SHA224_HMAC_GENERAL);
    CHECK(MechanismName, CKM_CAMELLIA_CTR);
    CHECK(MechanismName, CKM_X9_42_DH_PARAMETER_GEN);
    CHECK(AttributeName, CKA_OTP_TIME);
    CHECK(AttributeName, CKA_UNWRAP_TEMPLATE);
    CHECK(AttributeName, CKA_SUPPORTED_CMS_ATTRIBUTES);
#undef CHECK
}

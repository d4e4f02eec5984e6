#include "vex/apps/vexctl/secrets.h"

#include <gtest/gtest.h>

using namespace Vexctl;

TEST(Secrets, AreKnownByTheirNames)
{
    for (const char* name :
         {"password", "DB_PASSWORD", "api.key", "ApiKey", "client-secret", "token", "PWD", "Authorization"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    for (const char* name : {"", "user", "path", "keep", "to ken"})
        EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(Secrets, AreMaskedInLinesAndTheRestStays)
{
    EXPECT_EQ(MaskSecrets("login with password=abc as root"), "login with password=*** as root");
    EXPECT_EQ(MaskSecrets("token: abc, user: bob"), "token: ***, user: bob");
    EXPECT_EQ(MaskSecrets("{\"api_key\":\"a\\\"b c\",\"n\":1}"), "{\"api_key\":\"***\",\"n\":1}");
    EXPECT_EQ(MaskSecrets("secret = 'a b' end"), "secret = '***' end");
    EXPECT_EQ(MaskSecrets("--password abc --user bob"), "--password *** --user bob");
    EXPECT_EQ(MaskSecrets("Authorization: Bearer abc.def next"), "Authorization: *** next");
    EXPECT_EQ(MaskSecrets("http://bob:abc@host:80/path"), "http://bob:***@host:80/path");
    EXPECT_EQ(MaskSecrets("http://host:80/a@b"), "http://host:80/a@b");
    EXPECT_EQ(MaskSecrets("the password was wrong\nkey\n"), "the password was wrong\nkey\n");
    EXPECT_EQ(MaskSecrets("2026-01-31 10:20:30 INFO [1/main] one: two=3\n"),
              "2026-01-31 10:20:30 INFO [1/main] one: two=3\n");
    EXPECT_EQ(MaskSecrets("password="), "password=");
    EXPECT_EQ(MaskSecrets("password=\"abc"), "password=\"***\"");
}

TEST(Secrets, PrivateKeysGoAsAWhole)
{
    EXPECT_EQ(MaskSecrets("a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb"),
              "a\n***\nb");
    EXPECT_EQ(MaskSecrets("-----BEGIN PRIVATE KEY-----\nMIIE"), "***");
}

TEST(Secrets, OfSettingsReachToTheEndOfTheirLines)
{
    EXPECT_EQ(MaskSettings("[settings]\nmy.Password = a b=c ; d\nuser = bob\n; token = x\n"),
              "[settings]\nmy.Password = ***\nuser = bob\n; token = ***\n");
}

TEST(Secrets, AreMaskedInFieldsHoweverDeep)
{
    const Json json = Json::parse(R"({"a":{"token":["x","y"],"n":[{"pwd":7}]},"text":"key=1","secret":null})");
    EXPECT_EQ(MaskedJson(json).dump(), R"({"a":{"token":"***","n":[{"pwd":"***"}]},"text":"key=***","secret":null})");
}

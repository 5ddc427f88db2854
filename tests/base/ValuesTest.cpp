#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "base/Values.h"

TEST(Values, ParseBoolean) {
    struct Case {
        const char* text;
        int want;  // 1 true, 0 false, -1 throws
    } cases[] = {
        {" TRUE\t", 1}, {"1", 1}, {"on", 1}, {"On", 1}, {"true", 1},
        {"0", 0}, {"\t off ", 0}, {"OFF", 0}, {"False", 0},
        {"yes", -1}, {"", -1}, {"t rue", -1}, {"01", -1}, {"true\n", -1},
    };
    for (const auto& c : cases) {
        if (c.want < 0) {
            try {
                parseBoolean(c.text);
                ADD_FAILURE() << "no exception for <" << c.text << ">";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMessage().str(), "invalid boolean") << c.text;
            }
        } else {
            EXPECT_EQ(parseBoolean(c.text), c.want == 1) << c.text;
        }
    }
}

TEST(Values, ParseInteger) {
    struct Case {
        const char* text;
        int32_t want;
        const char* error;  // null: no exception
    } cases[] = {
        {"  -42", -42, nullptr},
        {"17", 17, nullptr},
        {"", 0, nullptr},
        {"   ", 0, nullptr},
        {"-", 0, nullptr},
        {"off", 0, nullptr},
        {"on", 1, nullptr},
        {"-on", 1, nullptr},  // the sign is not applied to on/off
        {"12on", 1, nullptr},
        {"5off", 0, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"-2147483648", -2147483647 - 1, nullptr},
        {"4294967297", 1, nullptr},  // no overflow check: wraps
        {"12 ", 0, "invalid integer <12 >"},
        {"1x", 0, "invalid integer <1x>"},
        {"3o", 0, "invalid integer <3o>"},
        {"3ox", 0, "invalid integer <3ox>"},
        {"On", 0, "invalid integer <On>"},  // lower case only
        {"--1", 0, "invalid integer <--1>"},
        {"\t1", 0, "invalid integer <\t1>"},
    };
    for (const auto& c : cases) {
        if (c.error) {
            try {
                parseInteger(c.text);
                ADD_FAILURE() << "no exception for <" << c.text << ">";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMessage().str(), c.error);
            }
        } else {
            EXPECT_EQ(parseInteger(c.text), c.want) << c.text;
        }
    }
}

TEST(Values, ObjectsKnowTheirTypeAndText) {
    Integer i(-5);
    Boolean b(true);
    EXPECT_TRUE(i.instanceOf("Integer"));
    EXPECT_TRUE(i.instanceOf("Object"));
    EXPECT_FALSE(i.instanceOf("Boolean"));
    EXPECT_FALSE(i.instanceOf("integer"));
    EXPECT_TRUE(b.instanceOf("Boolean"));
    EXPECT_FALSE(b.instanceOf("String"));
    EXPECT_EQ(i.toString().str(), "-5");
    EXPECT_EQ(b.toString().str(), "true");
    EXPECT_EQ(Boolean(false).toString().str(), "false");
    const Object& o = i;
    EXPECT_EQ(o.toString().str(), "-5");
}

TEST(Values, ExceptionFormatCutsAt4095) {
    std::string longText(5000, 'x');
    Exception e = Exception::format("%s!", longText.c_str());
    EXPECT_EQ(e.getMessage().length(), 4095);
    EXPECT_EQ(e.getMessage().str(), std::string(4095, 'x'));
    EXPECT_TRUE(e.getHelpPage().isEmpty());

    Exception f = Exception::format("dup %d %s", 9, "Bad file descriptor");
    EXPECT_STREQ(f.what(), "dup 9 Bad file descriptor");

    Exception g(emptyString + "a" + 1, "/config/error/x.html");
    EXPECT_EQ(g.getMessage().str(), "a1");
    EXPECT_EQ(g.getHelpPage().str(), "/config/error/x.html");
    try {
        throw NoSuchElementException();
    } catch (const Exception& caught) {
        EXPECT_EQ(caught.getMessage().str(), "NoSuchElementException");
    }
}

TEST(Values, Tokenizer) {
    StringTokenizer t(",a,,b,", ",");
    EXPECT_TRUE(t.hasMoreTokens());
    EXPECT_EQ(t.nextToken().str(), "a");
    EXPECT_EQ(t.nextToken().str(), "b");
    EXPECT_FALSE(t.hasMoreTokens());
    EXPECT_THROW(t.nextToken(), NoSuchElementException);
    EXPECT_THROW(t.nextToken(), NoSuchElementException);

    // Default delimiters, and a new set that stays for later calls; the delimiter that
    // ended a token is used up, the next one is not.
    StringTokenizer u("  key  value=x=y \t z");
    EXPECT_EQ(u.nextToken().str(), "key");
    EXPECT_EQ(u.nextToken("=").str(), " value");
    EXPECT_EQ(u.nextToken().str(), "x");
    EXPECT_EQ(u.nextToken(" \t").str(), "y");
    EXPECT_EQ(u.nextToken().str(), "z");
    EXPECT_THROW(u.nextToken(), NoSuchElementException);

    StringTokenizer empty("");
    EXPECT_FALSE(empty.hasMoreTokens());
    EXPECT_THROW(empty.nextToken(), NoSuchElementException);
}

#include <gtest/gtest.h>

#include "config/ConfigLine.h"

namespace {

struct LineCase {
    const char* line;
    bool entry;
    const char* key;
    const char* value;
};

TEST(ConfigLine, SplitsLikeTheReader) {
    const LineCase cases[] = {
        {"portNo=8080\n", true, "portNo", "8080"},
        {"  \tportNo  =  8080 \t \n", true, "portNo", "8080"},
        {"portNo 8080", true, "portNo", "8080"},
        {"portNo==8080", true, "portNo", "8080"},
        {"portNo =\t= 8080", true, "portNo", "8080"},
        {"# comment=1\n", false, "", ""},
        {"#portNo=1", false, "", ""},
        {" #portNo=1", true, "#portNo", "1"},       // a "#" after blanks is part of the key
        {"\n", false, "", ""},
        {"   \t \n", false, "", ""},
        {"", false, "", ""},
        {"debug\n", true, "debug", ""},              // a key without value: empty value
        {"debug   \n", true, "debug", ""},
        {"=value\n", true, "", "value"},             // a value without key still counts
        {"mkisofsArgs=-a -b=c # d\n", true, "mkisofsArgs", "-a -b=c # d"},
        {"portNo=8080\r\n", true, "portNo", "8080\r"},  // a carriage return stays
        {"key\tvalue with  blanks  \n", true, "key", "value with  blanks"},
    };
    for (const LineCase& c : cases) {
        ConfigLine out;
        bool entry = splitConfigLine(c.line, out);
        EXPECT_EQ(entry, c.entry) << "line: \"" << c.line << "\"";
        if (!entry) continue;
        EXPECT_EQ(out.key.str(), c.key) << "line: \"" << c.line << "\"";
        EXPECT_EQ(out.value.str(), c.value) << "line: \"" << c.line << "\"";
    }
}

}  // namespace

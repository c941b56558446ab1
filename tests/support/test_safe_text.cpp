/*
 * Tests the text escaping and the bounded line reader. EscapedText turns control characters and
 * bytes that are not valid UTF-8 into escape sequences; with its second argument set it keeps line
 * feeds and tabs; and applying it twice changes nothing. CBoundedLineReader returns one line per
 * call until End. It stops with LineTooLong or TooLarge when a line limit or a total byte limit is
 * passed, and it refuses a folder when opened.
 */
#include "BoundedRead.h"
#include "SafeText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(SafeText, ControlCharactersAndBrokenUtf8BecomeEscapes)
{
    const struct
    {
        std::string Text;
        std::string Escaped;
        std::string KeepingLines;
    } cases[] = {
        {"plain name-1.bin", "plain name-1.bin", "plain name-1.bin"},
        {"a\nb", "a\\nb", "a\nb"},
        {"tab\there\r", "tab\\there\\r", "tab\there\\r"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b" "31m", "c1 \\u009b31m", "c1 \\u009b31m"},              // U+009B, the 8-bit CSI
        {"lone \x9b" "31m", "lone \\x9b31m", "lone \\x9b31m"},                // not UTF-8 at all
        {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},                 // a sequence cut short
        {"long \xc0\xaf", "long \\xc0\\xaf", "long \\xc0\\xaf"},              // an overlong '/'
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Escaped);
        EXPECT_EQ(EscapedText(c.Text), c.Escaped);
        EXPECT_EQ(EscapedText(c.Text, true), c.KeepingLines);
        // Backslashes in the output are not escaped again, so a second pass sees only printable
        // text.
        EXPECT_EQ(EscapedText(EscapedText(c.Text)), c.Escaped);   // escaping twice changes nothing
    }
}

class BoundedLineReaderTest : public ::testing::Test
{
protected:
    // mkstemp creates a unique empty file. Its descriptor is closed at once, and Write reopens the
    // path by name and truncates it.
    void SetUp() override
    {
        char pattern[] = "/tmp/pellaro-lines-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = pattern;
    }
    void TearDown() override { unlink(m_path.c_str()); }

    void Write(const std::string& text) { std::ofstream(m_path, std::ios::binary) << text; }

    std::string m_path;
};

TEST_F(BoundedLineReaderTest, ReadsLinesUpToItsLimits)
{
    Write("first\n\nthird line\nno line feed");
    // The limits are 16 bytes per line and 1024 bytes per file.
    CBoundedLineReader reader(16, 1024);
    ASSERT_TRUE(reader.Open(m_path));
    std::string line;
    const char* expected[] = {"first", "", "third line", "no line feed"};
    for (const char* text : expected) {
        ASSERT_EQ(reader.Next(line), BoundedReadStatus::Line);
        EXPECT_EQ(line, text);
    }
    EXPECT_EQ(reader.Next(line), BoundedReadStatus::End);

    // A line one byte over its limit, and a file one byte over the total.
    Write("0123456789abcdef\n0123456789abcdefX\n");
    ASSERT_TRUE(reader.Open(m_path));
    EXPECT_EQ(reader.Next(line), BoundedReadStatus::Line);
    EXPECT_EQ(reader.Next(line), BoundedReadStatus::LineTooLong);
    const auto count = [&](BoundedReadStatus& status) {
        int lines = 0;
        EXPECT_TRUE(reader.Open(m_path));
        while ((status = reader.Next(line)) == BoundedReadStatus::Line)
            ++lines;
        return lines;
    };
    BoundedReadStatus status;
    // 1024 line feeds make exactly 1024 bytes, so they give 1024 empty lines and then End. One
    // extra byte makes the file TooLarge.
    Write(std::string(1024, '\n'));
    EXPECT_EQ(count(status), 1024);
    EXPECT_EQ(status, BoundedReadStatus::End);
    Write(std::string(1024, '\n') + "x");
    count(status);
    EXPECT_EQ(status, BoundedReadStatus::TooLarge);

    // A folder is refused when opened.
    EXPECT_FALSE(reader.Open("/tmp"));
    EXPECT_EQ(reader.Errno(), EISDIR);
}

// /dev/zero never ends and contains no line feed. The first reader stops at its 4096-byte line
// limit; the second, with a 1 MiB line limit, reaches its 256 KiB total first. In both cases
// BytesRead may pass the limit by at most 64 KiB.
TEST_F(BoundedLineReaderTest, AnEndlessStreamStopsAtTheLimit)
{
    CBoundedLineReader lineLimit(4096, 1u << 30);
    ASSERT_TRUE(lineLimit.Open("/dev/zero"));
    std::string line;
    EXPECT_EQ(lineLimit.Next(line), BoundedReadStatus::LineTooLong);
    EXPECT_LE(line.size(), 4096u);
    EXPECT_LE(lineLimit.BytesRead(), 4096u + 64 * 1024);

    CBoundedLineReader totalLimit(1u << 20, 256 * 1024);
    ASSERT_TRUE(totalLimit.Open("/dev/zero"));
    EXPECT_EQ(totalLimit.Next(line), BoundedReadStatus::TooLarge);
    EXPECT_LE(totalLimit.BytesRead(), 256u * 1024 + 64 * 1024);
}

} // namespace

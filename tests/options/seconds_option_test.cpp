// A period in seconds within a range: the ends are in, and whatever is not a number of the C
// locale inside them is refused with the option's one line, the value left as it was.

#include "options/seconds_option.h"

#include <gtest/gtest.h>

namespace {

TEST(SecondsOption, TakesTheRangeWithItsEndsAndRefusesTheRest)
{
    struct Case {
        const char* text;
        double seconds;  // what is taken; 0: refused
    };
    const Case cases[] = {
        {"0.1", 0.1},   {"60", 60}, {"2.5", 2.5}, {"1e1", 10}, {" 5 ", 5}, {"0.0999", 0},
        {"60.0001", 0}, {"0", 0},   {"-1", 0},    {"nan", 0},  {"inf", 0}, {"-inf", 0},
        {"", 0},        {"1,5", 0}, {"5s", 0},    {"0x10", 0},
    };
    for (const Case& c : cases) {
        double seconds = -7;
        const QString text = QString::fromLatin1(c.text);
        const QString error =
            parseSecondsInRange(QStringLiteral("--every"), text, 0.1, 60, &seconds);
        if (c.seconds != 0) {
            EXPECT_TRUE(error.isEmpty()) << c.text << ": " << error.toStdString();
            EXPECT_EQ(seconds, c.seconds) << c.text;
        } else {
            EXPECT_EQ(error,
                      QStringLiteral("--every takes seconds from 0.1 to 60, not '%1'").arg(text))
                << c.text;
            EXPECT_EQ(seconds, -7) << c.text;
        }
    }
}

}  // namespace

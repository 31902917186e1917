// The start-up line's URLs: the address itself, or for every address the host name and each
// address a browser elsewhere could use.

#include "services/viewer/viewer_urls.h"

#include <gtest/gtest.h>

namespace {

TEST(ViewerUrlsTest, OneAddressOrTheHostNameAndEachAddressForEveryAddress)
{
    const QList<QHostAddress> addresses = {
        QHostAddress("127.0.0.1"),   QHostAddress("192.168.1.20"), QHostAddress("::1"),
        QHostAddress("fe80::1"),     QHostAddress("fd00::5"),      QHostAddress("10.0.0.7"),
        QHostAddress("169.254.3.4"),
    };
    struct Case {
        const char* address;
        bool https;
        const char* hostName;
        QStringList urls;
    };
    const Case cases[] = {
        {"127.0.0.1", false, "cam", {"http://127.0.0.1:8080/"}},
        {"::1", false, "cam", {"http://[::1]:8080/"}},
        {"192.168.1.20", true, "cam", {"https://192.168.1.20:8080/"}},
        {"0.0.0.0",
         false,
         "cam",
         {"http://cam:8080/", "http://192.168.1.20:8080/", "http://10.0.0.7:8080/"}},
        {"::",
         true,
         "cam",
         {"https://cam:8080/", "https://192.168.1.20:8080/", "https://[fd00::5]:8080/",
          "https://10.0.0.7:8080/"}},
        // No name worth giving: the addresses alone.
        {"0.0.0.0", false, "localhost", {"http://192.168.1.20:8080/", "http://10.0.0.7:8080/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(viewerUrls(QString::fromLatin1(c.address), 8080, c.https,
                             QString::fromLatin1(c.hostName), addresses),
                  c.urls);
    }
    // A machine with loopback alone still gets a URL it can open.
    EXPECT_EQ(viewerUrls("0.0.0.0", 8080, false, QString(), {QHostAddress("127.0.0.1")}),
              QStringList{"http://127.0.0.1:8080/"});
}

}  // namespace

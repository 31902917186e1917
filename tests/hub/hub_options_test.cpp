// The hub's command line takes the viewer's and the NATS options as those libraries export
// them: an option added to either list reaches the hub without the hub's code naming it.

#include "hub/hub_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

HubCommandLineResult parseHub(const QStringList& arguments)
{
    return parseHubCommandLine(QStringList{QStringLiteral("oculet-hub")} + arguments);
}

// A value each of the lists' options accepts, so that the hub can be run with it; the value
// matters only where an option checks it (a port, an address, an origin, a URL).
QString acceptedValue(const QString& option)
{
    if (option == QLatin1String("http"))
        return QStringLiteral("8080");
    if (option == QLatin1String("http-address") || option == QLatin1String("http-proxy"))
        return QStringLiteral("127.0.0.1");
    if (option == QLatin1String("http-allow-origin"))
        return QStringLiteral("https://example.org");
    if (option == QLatin1String("nats"))
        return QStringLiteral("nats://127.0.0.1:4222");
    return QStringLiteral("cam.lan");
}

template <class Options>
void expectTakenByTheHub(const OptionList<Options>& list)
{
    const QString help = parseHub({QStringLiteral("--help")}).output;
    for (const OptionSpec<Options>& spec : list.specs) {
        const QString name = spec.option.names().first();
        SCOPED_TRACE(name.toStdString());
        // A hub is there to serve: it has no --no-http.
        if (name == QLatin1String("no-http")) {
            EXPECT_FALSE(help.contains(QStringLiteral("--no-http"))) << help.toStdString();
            EXPECT_FALSE(parseHub({"--no-http"}).run);
            continue;
        }
        EXPECT_TRUE(help.contains(QStringLiteral("--") + name)) << help.toStdString();
        if (name == QLatin1String("nats-creds") || name == QLatin1String("nats-password-file"))
            continue;  // they read their file now; the NATS option tests cover them
        // The other file options name files the server reads at start, not here.
        QStringList arguments{QStringLiteral("--http"), QStringLiteral("8080"),
                              QStringLiteral("--nats"), QStringLiteral("nats://127.0.0.1:4222")};
        if (!spec.option.valueName().isEmpty())
            arguments << QStringLiteral("--") + name << acceptedValue(name);
        const HubCommandLineResult result = parseHub(arguments);
        EXPECT_TRUE(result.run) << result.error.toStdString();
    }
}

TEST(HubOptions, TakesEveryOptionOfTheViewerAndOfNats)
{
    expectTakenByTheHub(httpOptionList());
    expectTakenByTheHub(natsOptionList());
}

TEST(HubOptions, ValuesLandWhereTheServerAndSubscriberReadThem)
{
    const HubCommandLineResult result =
        parseHub({"--http", "8081", "--http-address", "::1", "--http-host", "a.lan", "--http-host",
                  "b.lan", "--nats", "nats://10.0.0.1:4222"});
    ASSERT_TRUE(result.run) << result.error.toStdString();
    EXPECT_EQ(result.options.httpPort, 8081);
    EXPECT_EQ(result.options.httpAddress, "::1");
    EXPECT_EQ(result.options.httpAccess.hostNames, (QStringList{"a.lan", "b.lan"}));
    EXPECT_EQ(result.options.nats.urls(), "nats://10.0.0.1:4222");
}

// The bounds of what the hub takes from the bus: the defaults, given values, and refusals that
// name the option.
TEST(HubOptions, FrameBoundsHaveDefaultsAndRefuseWhatIsNoSize)
{
    const QStringList needed{"--http", "8080", "--nats", "nats://127.0.0.1:4222"};
    const HubCommandLineResult defaults = parseHub(needed);
    ASSERT_TRUE(defaults.run) << defaults.error.toStdString();
    EXPECT_EQ(defaults.options.maxFrameWidth, 3840);
    EXPECT_EQ(defaults.options.maxFrameHeight, 2160);
    EXPECT_EQ(defaults.options.frameMemory, std::size_t(256) << 20);

    const HubCommandLineResult given =
        parseHub(needed + QStringList{"--max-frame-size", "1920x1080", "--max-frame-memory", "64"});
    ASSERT_TRUE(given.run) << given.error.toStdString();
    EXPECT_EQ(given.options.maxFrameWidth, 1920);
    EXPECT_EQ(given.options.maxFrameHeight, 1080);
    EXPECT_EQ(given.options.frameMemory, std::size_t(64) << 20);

    struct Case {
        const char* option;
        const char* value;
    } refused[] = {
        {"--max-frame-size", "1920"},   {"--max-frame-size", "1920x"},
        {"--max-frame-size", "4x1080"}, {"--max-frame-size", "1920x1080x3"},
        {"--max-frame-size", "-8x-8"},  {"--max-frame-memory", "0"},
        {"--max-frame-memory", "lots"}, {"--max-frame-memory", "4294967296"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        const HubCommandLineResult result = parseHub(needed + QStringList{c.option, c.value});
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.error.contains(QLatin1String(c.option))) << result.error.toStdString();
    }
}

TEST(HubOptions, TakesNoneOfTheBoardsOwnOrOfItsOtherOutputs)
{
    for (const char* option :
         {"--camera", "--record", "--threads", "--mqtt", "--jpeg-quality", "--name", "-platform"}) {
        const HubCommandLineResult result =
            parseHub({"--http", "8080", "--nats", "nats://127.0.0.1:4222", option, "1"});
        EXPECT_FALSE(result.run) << option;
        EXPECT_EQ(result.exitCode, 2) << option;
        EXPECT_TRUE(result.error.startsWith("oculet-hub: unknown option"))
            << result.error.toStdString();
    }
}

}  // namespace

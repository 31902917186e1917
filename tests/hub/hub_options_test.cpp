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

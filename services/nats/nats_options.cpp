/*
 * Builds the table that ties the NATS command-line options to NatsOptions. Each entry pairs an
 * option with a function that reads its value into the shared NatsSettings and returns an error
 * text, empty when there is none. Rules that span several options stand apart from the entries, in
 * the dependent pairs and the checks.
 */
#include "services/nats/nats_options.h"

OptionList<NatsOptions> natsOptionList()
{
    OptionList<NatsOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("nats"),
                            QStringLiteral("Publish every shown frame and the camera's state to "
                                           "this NATS cluster: nats://HOST[:PORT] or "
                                           "tls://HOST[:PORT] servers, separated by commas."),
                            QStringLiteral("URLS")),
         [](const QString& value, NatsOptions& o) { return parseNatsServers(value, &o.nats); }},
        secretFile<NatsOptions>(
            {QCommandLineOption(QStringLiteral("nats-creds"),
                                QStringLiteral("NATS credentials file (user JWT and seed); only "
                                               "its owner may read it."),
                                QStringLiteral("file")),
             [](const QString& value, NatsOptions& o) {
                 return checkNatsCredsFile(value, &o.nats);
             }}),
        secretFile<NatsOptions>(
            {QCommandLineOption(QStringLiteral("nats-password-file"),
                                QStringLiteral("Or a file whose first line is USER:PASSWORD for "
                                               "the NATS cluster; only its owner may read it."),
                                QStringLiteral("file")),
             [](const QString& value, NatsOptions& o) {
                 return readNatsPasswordFile(value, &o.nats);
             }}),
    };
    // Credentials mean nothing without servers, so both options are tied to --nats.
    list.dependent = {{"nats-creds", "nats"}, {"nats-password-file", "nats"}};
    // NatsClient::connectToCluster tests the credentials file and the user separately and would
    // set both, so the choice has to be forced here. It asks the parser which options were given,
    // not the settings.
    list.checks.push_back([](const QCommandLineParser& parser, NatsOptions&) {
        if (parser.isSet(QStringLiteral("nats-creds")) &&
            parser.isSet(QStringLiteral("nats-password-file")))
            return QStringLiteral("--nats-creds and --nats-password-file: give one");
        return QString();
    });
    return list;
}

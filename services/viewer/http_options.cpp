/*
 * Builds the table of the HTTP server's command-line options. Each entry pairs an option's
 * description with a function that puts its value into HttpOptions and returns a problem text,
 * empty when the value is accepted. The functions check only the form of a value: no file is
 * opened and no port is bound here. Some store the value before checking it, so the options should
 * be used only if no problem came back.
 */
#include "services/viewer/http_options.h"

#include <QHostAddress>

#include <set>
#include <string>

namespace {

// An option naming a file of the HTTP server's access options; the server reads it at start.
OptionSpec<HttpOptions> fileOption(const QString& name, const QString& help,
                                   QString HttpAccessOptions::*file)
{
    // The pointer to member picks the field to fill, so one function serves the password,
    // certificate and key files. It is captured by value because the lambda outlives this call.
    return {QCommandLineOption(name, help, QStringLiteral("file")),
            [file](const QString& value, HttpOptions& o) {
                // Only the path is kept, so a missing or unreadable file is not noticed at this
                // point.
                o.httpAccess.*file = value;
                return QString();
            }};
}

}  // namespace

// Reads a port for the option named in the message; 0 is accepted. On a problem *port keeps its
// old value. Both texts are put into the message by a single arg() call, so a %1 typed by the user
// is shown as typed and not replaced.
QString portValue(const char* option, const QString& value, quint16* port)
{
    bool ok = false;
    // Parsed as a uint, wider than a port, so that 70000 is seen as too large instead of wrapping
    // to 4464. Text that is no number, such as 80a, clears ok.
    const uint number = value.toUInt(&ok);
    if (!ok || number > 65535)
        return QStringLiteral("%1 takes a port from 0 to 65535, not '%2'")
            .arg(QLatin1String(option), value);
    *port = static_cast<quint16>(number);
    return QString();
}

OptionList<HttpOptions> httpOptionList()
{
    OptionList<HttpOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("http"),
                            QStringLiteral("TCP port of the browser viewer: a page with the "
                                           "live picture, the latest frame, a PNG snapshot "
                                           "and the camera's state. Default 8080; 0 picks a "
                                           "free one."),
                            QStringLiteral("port")),
         [](const QString& value, HttpOptions& o) {
             return portValue("--http", value, &o.httpPort);
         }},
        {QCommandLineOption(QStringLiteral("no-http"), QStringLiteral("Serve no browser viewer.")),
         [](const QString&, HttpOptions& o) {
             // A plain flag: it has no value, so the first argument is ignored.
             o.http = false;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("http-address"),
                            QStringLiteral("Address the browser viewer listens on (IPv4 or "
                                           "IPv6). Default 127.0.0.1: this machine only; "
                                           "0.0.0.0 or :: serves the network, best with "
                                           "--http-auth and --http-cert."),
                            QStringLiteral("address"), QStringLiteral("127.0.0.1")),
         [](const QString& value, HttpOptions& o) {
             // The temporary QHostAddress serves only as a parser. A host name, even localhost, is
             // refused, as setAddress() takes only numeric addresses and looks nothing up.
             if (QHostAddress().setAddress(value) == false)
                 return QStringLiteral("--http-address takes an IPv4 or IPv6 address, not '%1'")
                     .arg(value);
             // Reached only with an address that parses; the text itself is stored, not the parsed
             // form.
             o.httpAddress = value;
             return QString();
         }},
        secretFile(fileOption(QStringLiteral("http-auth"),
                   QStringLiteral("Ask browser viewer clients for a user name and password "
                                  "(HTTP Basic), checked against this file of user:hash lines "
                                  "(hashes of openssl passwd -6, mkpasswd or htpasswd -B). "
                                  "Only its owner may read it."),
                   &HttpAccessOptions::passwordFile)),
        secretFile(fileOption(QStringLiteral("http-cert"),
                   QStringLiteral("Serve the browser viewer over HTTPS with this certificate "
                                  "(PEM; with --http-key)."),
                   &HttpAccessOptions::certFile)),
        secretFile(fileOption(QStringLiteral("http-key"),
                   QStringLiteral("The private key (PEM) of --http-cert."),
                   &HttpAccessOptions::keyFile)),
        {QCommandLineOption(QStringLiteral("http-allow-origin"),
                            QStringLiteral("Let pages of this origin (e.g. https://example.org, "
                                           "or *) read the browser viewer's routes. Default: "
                                           "only its own page."),
                            QStringLiteral("origin")),
         [](const QString& value, HttpOptions& o) {
             // Stored even when originProblem() then objects to it.
             o.httpAccess.allowOrigin = value;
             return originProblem(value);
         }},
        {QCommandLineOption(QStringLiteral("http-host"),
                            QStringLiteral("A name the browser viewer answers to besides IP "
                                           "addresses, localhost, this machine's host name and "
                                           "HOSTNAME.local (repeatable); requests naming any "
                                           "other get 400."),
                            QStringLiteral("name")),
         [](const QString& value, HttpOptions& o) {
             // Appends instead of replacing, so that each use of the option adds a name; the true
             // that ends this entry goes with the option being repeatable.
             o.httpAccess.hostNames << value;
             return hostNameProblem(value);
         },
         true},
        {QCommandLineOption(QStringLiteral("http-proxy"),
                            QStringLiteral("Addresses (IPv4 or IPv6, separated by commas; "
                                           "repeatable) of reverse proxies in front of the "
                                           "HTTP server, such as nginx: their connections and "
                                           "requests stand for many viewers and are not held to "
                                           "one address's share (the password check and its "
                                           "budget of wrong ones still apply)."),
                            QStringLiteral("address")),
         [](const QString& value, HttpOptions& o) {
             // Needed only as a place for parseProxies() to put its result; the set is dropped on
             // return, and what counts here is the problem text.
             std::set<std::string> addresses;
             // Keeps the argument as typed, so one element may hold several addresses separated by
             // commas, and whoever reads the list has to split them.
             o.httpAccess.proxies << value;
             return parseProxies(value, &addresses);
         },
         true},
    };
    // Pairs every other option of this list with no-http, by name without the dashes. The names
    // must match those given above, and a new viewer option needs its own pair here.
    list.dependent = {{"http", "no-http"},              {"http-address", "no-http"},
                      {"http-auth", "no-http"},         {"http-cert", "no-http"},
                      {"http-key", "no-http"},          {"http-allow-origin", "no-http"},
                      {"http-host", "no-http"},         {"http-proxy", "no-http"}};
    return list;
}

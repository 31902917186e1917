// Who the browser viewer's server answers and how it holds up: the password file with hashes
// made by the usual tools, logins through curl, HTTPS with a certificate made by openssl, the
// headers of every route, the Host check, the budgets per address, the shared PNG encoding
// and long polls that outnumber the serving threads.

#include "tests/services/viewer/http_server_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

QString inDir(const ScopedWorkDir& dir, const char* name)
{
    return QString::fromStdString(dir.file(name));
}

void writeFile(const QString& path, const QByteArray& bytes, int mode = 0600)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// A user and password, and the line the tool writes for them.
struct Login {
    const char* user;
    const char* password;
    const char* kind;
};
const Login kLogins[] = {
    {"ada", "sha512-secret", "$6$"},
    {"bo", "yescrypt-secret", "$y$"},
    {"cy", "bcrypt-secret", "$2y$"},
};

// user:hash lines for kLogins, each hash made by the tool people use for its kind.
QByteArray passwordLines()
{
    QByteArray lines = "# made by the test\n\n";
    for (const Login& login : kLogins) {
        const QString kind = QString::fromLatin1(login.kind);
        ToolRun run;
        if (kind == QLatin1String("$6$"))
            run = runTool(QStringLiteral("openssl"), {"passwd", "-6", login.password});
        else if (kind == QLatin1String("$y$"))
            run = runTool(QStringLiteral("mkpasswd"), {"-m", "yescrypt", login.password});
        else
            run = runTool(QStringLiteral("htpasswd"), {"-nbB", login.user, login.password});
        EXPECT_EQ(run.exitCode, 0) << login.kind << ": " << run.error.toStdString();
        QByteArray hash = run.output.trimmed();
        if (hash.startsWith(QByteArray(login.user) + ':'))  // htpasswd writes the whole line
            hash = hash.mid(int(std::strlen(login.user)) + 1);
        EXPECT_TRUE(hash.startsWith(login.kind)) << hash.toStdString();
        lines += QByteArray(login.user) + ':' + hash + '\n';
    }
    return lines;
}

TEST(PasswordFile, ChecksTheHashesOfTheUsualTools)
{
    ScopedWorkDir dir;
    writeFile(inDir(dir, "users"), passwordLines());
    PasswordFile file;
    QString error;
    ASSERT_TRUE(file.load(inDir(dir, "users"), &error)) << error.toStdString();
    for (int round = 0; round < 2; ++round) {  // the second from what the first proved
        for (const Login& login : kLogins) {
            EXPECT_TRUE(file.check(login.user, login.password)) << login.kind << " round " << round;
            EXPECT_FALSE(file.check(login.user, QByteArray(login.password) + "x")) << login.kind;
            EXPECT_FALSE(file.check(login.user, "")) << login.kind;
            EXPECT_FALSE(file.check(QByteArray(login.user) + "x", login.password)) << login.kind;
        }
        EXPECT_FALSE(file.check("ada", "bcrypt-secret"));  // another user's password
    }
    EXPECT_TRUE(file.known("ada", "sha512-secret"));
    EXPECT_FALSE(file.known("ada", "sha512-secretx"));
}

TEST(PasswordFile, RefusesAFileOthersMayReadAndLinesThatAreNotUserAndHash)
{
    const QByteArray good =
        "ada:" + runTool(QStringLiteral("openssl"), {"passwd", "-6", "pw"}).output.trimmed();
    struct Case {
        QByteArray text;
        int mode;
        const char* message;
    };
    const Case cases[] = {
        {good, 0644, "may be read or changed by others (mode 0644); allow its owner only"},
        {good, 0640, "may be read or changed by others"},
        {good, 0602, "may be read or changed by others"},
        {"ada\n", 0600, "line 1: not USER:HASH"},
        {"# users\n:" + good.mid(4), 0600, "line 2: not USER:HASH"},
        {good + ":0:0", 0600, "not USER:HASH"},
        {"ada:secret\n", 0600, "line 1: not a hash of openssl passwd -6, mkpasswd or htpasswd -B"},
        {"ada:$1$abcdefgh$0123456789012345678901\n", 0600, "not a hash of"},
        {"ada:$6$short\n", 0600, "not a hash of"},
        {good + "\n" + good, 0600, "line 2: user ada is there twice"},
        {"# nobody\n\n", 0600, "names no user"},
    };
    ScopedWorkDir dir;
    for (const Case& c : cases) {
        writeFile(inDir(dir, "users"), c.text, c.mode);
        PasswordFile file;
        QString error;
        EXPECT_FALSE(file.load(inDir(dir, "users"), &error)) << c.message;
        EXPECT_NE(error.indexOf(QLatin1String(c.message)), -1) << error.toStdString();
        EXPECT_EQ(error.indexOf(QLatin1Char('\n')), -1) << error.toStdString();
    }
    PasswordFile file;
    QString error;
    EXPECT_FALSE(file.load(inDir(dir, "missing"), &error));
    EXPECT_NE(error.indexOf(QLatin1String("cannot read")), -1) << error.toStdString();
    EXPECT_FALSE(file.load(QString::fromStdString(dir.path()), &error));
    EXPECT_NE(error.indexOf(QLatin1String("is not a file")), -1) << error.toStdString();
}

TEST(BasicAuthorization, Parses)
{
    struct Case {
        const char* header;
        bool ok;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"Basic YWRhOnB3", true, "ada", "pw"},
        {"basic   YWRhOnB3  ", true, "ada", "pw"},
        {"Basic YWRhOnA6dzo=", true, "ada", "p:w:"},  // the password may hold colons
        {"Basic OnB3", true, "", "pw"},
        {"Basic YWRh", false, "", ""},      // no colon
        {"Basic YW*hOnB3", false, "", ""},  // not base64
        {"Bearer YWRhOnB3", false, "", ""},
        {"Basic", false, "", ""},
        {nullptr, false, "", ""},
    };
    for (const Case& c : cases) {
        QByteArray user, password;
        EXPECT_EQ(parseBasicAuthorization(c.header, &user, &password), c.ok)
            << (c.header ? c.header : "(none)");
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.header;
            EXPECT_EQ(password, c.password) << c.header;
        }
    }
}

TEST(HostCheck, LetsThroughAddressesAndOwnNamesOnly)
{
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const QByteArray name = QByteArray(own).toLower();
    const HostCheck check({QStringLiteral("Camera.Example.org")});
    struct Case {
        QByteArray host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"192.168.1.20:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1]:1", true},
        {"localhost", true},
        {"LOCALHOST:80", true},
        {"localhost.", true},
        {"localhost:", true},
        {name, true},
        {name.toUpper() + ":8080", true},
        {name + ".local", true},
        {name + ".local.:443", true},
        {"camera.example.org", true},
        {"camera.example.org:8443", true},
        {"evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"camera.example.org.evil", false},
        {name + "x", false},
        {"x" + name + ".local", false},
        {"0x7f000001", false},
        {"2130706433", false},
        {"127.1", false},
        {"[::1", false},
        {"::1", false},
        {"[::1]x", false},
        {"localhost:99999", false},
        {"localhost:8o", false},
        {"", false},
        {":80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check.allows(c.host.constData()), c.allowed) << c.host.toStdString();
    EXPECT_FALSE(check.allows(nullptr));
}

TEST(HostCheck, OptionValues)
{
    EXPECT_TRUE(hostNameProblem(QStringLiteral("camera.example.org")).isEmpty());
    for (const char* bad : {"", "http://camera", "camera:80", "bad name", ".camera", "a/b"})
        EXPECT_FALSE(hostNameProblem(QString::fromLatin1(bad)).isEmpty()) << bad;
    for (const char* good :
         {"*", "https://example.org", "http://example.org:8080", "http://[::1]:1"})
        EXPECT_TRUE(originProblem(QString::fromLatin1(good)).isEmpty()) << good;
    for (const char* bad : {"", "example.org", "https://example.org/", "https://example.org/a",
                            "ftp://example.org", "https://user@example.org", "null"})
        EXPECT_FALSE(originProblem(QString::fromLatin1(bad)).isEmpty()) << bad;
}

sockaddr_in6 v6Address(const char* text)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return address;
}

// A proxy is known by its whole address: an IPv4-mapped one is its IPv4 address, and an
// IPv6 neighbour in its /64 network (one budget for addressKey) is not the proxy.
TEST(ProxyAddresses, ParseToTheKeysOfWholeAddresses)
{
    std::set<std::string> keys;
    EXPECT_TRUE(parseProxies(QStringLiteral("127.0.0.1, 2001:db8::7"), &keys).isEmpty());
    EXPECT_TRUE(parseProxies(QStringLiteral("::ffff:10.0.0.5"), &keys).isEmpty());
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
    const sockaddr_in6 mapped = v6Address("::ffff:127.0.0.1");
    const sockaddr_in6 proxy = v6Address("2001:db8::7");
    const sockaddr_in6 neighbour = v6Address("2001:db8::8");
    for (const auto& [address, isProxy] :
         {std::make_pair(reinterpret_cast<const sockaddr*>(&v4), true),
          std::make_pair(reinterpret_cast<const sockaddr*>(&mapped), true),
          std::make_pair(reinterpret_cast<const sockaddr*>(&proxy), true),
          std::make_pair(reinterpret_cast<const sockaddr*>(&neighbour), false)})
        EXPECT_EQ(keys.count(hostKey(address)) == 1, isProxy) << addressText(address);
    EXPECT_EQ(keys.size(), 3u);
    for (const char* bad : {"", "nginx.local", "127.0.0.1,", "10.0.0.300", "127.1", "[::1]"}) {
        std::set<std::string> none;
        const QString problem = parseProxies(QString::fromLatin1(bad), &none);
        EXPECT_TRUE(problem.startsWith(QLatin1String("--http-proxy takes"))) << bad;
        EXPECT_EQ(problem.indexOf(QLatin1Char('\n')), -1) << bad;
    }
}

TEST(AddressBudget, SpendsABurstThenRefillsPerAddress)
{
    using Clock = AddressBudget::Clock;
    AddressBudget budget(2, 3);  // 2 a second after a burst of 3
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.spend("a", start)) << i;
    EXPECT_FALSE(budget.spend("a", start));
    EXPECT_FALSE(budget.available("a", start));
    EXPECT_EQ(budget.retryAfterSeconds("a", start), 1);
    EXPECT_TRUE(budget.available("b", start));  // asking spends nothing
    EXPECT_TRUE(budget.available("b", start));
    EXPECT_TRUE(budget.spend("b", start));  // another address has its own
    EXPECT_FALSE(budget.spend("a", start + std::chrono::milliseconds(400)));
    EXPECT_TRUE(budget.available("a", start + std::chrono::milliseconds(600)));
    EXPECT_TRUE(budget.spend("a", start + std::chrono::milliseconds(600)));
    // Refills up to the burst, not beyond.
    const Clock::time_point later = start + std::chrono::seconds(100);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.spend("a", later)) << i;
    EXPECT_FALSE(budget.spend("a", later));

    AddressBudget slow(1.0 / 60, 1);
    EXPECT_TRUE(slow.spend("a", start));
    EXPECT_EQ(slow.retryAfterSeconds("a", start), 60);

    // Counted by address: IPv6 by its /64, an IPv4-mapped address as the IPv4 one.
    const sockaddr_in6 a = v6Address("2001:db8:1:2::10"), b = v6Address("2001:db8:1:2:ffff::1"),
                       c = v6Address("2001:db8:1:3::10"), mapped = v6Address("::ffff:192.0.2.7");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    const auto key = [](const auto& address) {
        return addressKey(reinterpret_cast<const sockaddr*>(&address));
    };
    EXPECT_EQ(key(a), key(b));
    EXPECT_NE(key(a), key(c));
    EXPECT_EQ(key(mapped), key(v4));
    EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&v4)), "192.0.2.7");
}

// The server with a password file of kLogins.
class HttpLoginTest : public HttpServerTest {
protected:
    void SetUp() override
    {
        writeFile(inDir(dir, "users"), passwordLines());
        access.passwordFile = inDir(dir, "users");
        limits.loginDelayMs = 300;
        startServer();
        publish(makeFrame(16, 16, 40));
    }
    // Status of a GET by curl with the user and password (none when user is null), from the
    // given local address.
    HttpReply curlGet(const QString& path, const char* user, const char* password,
                      const char* from = "127.0.0.1")
    {
        QStringList arguments{QStringLiteral("--interface"), QString::fromLatin1(from)};
        if (user)
            arguments << QStringLiteral("-u") << QStringLiteral("%1:%2").arg(user, password);
        return curlRequest(arguments << base + path);
    }
    ScopedWorkDir dir;
};

TEST_F(HttpLoginTest, EveryRouteNeedsARightPassword)
{
    const char* const paths[] = {"/",
                                 "/page.js",
                                 "/page.css",
                                 "/decoder.js",
                                 "/decoder.wasm",
                                 "/decoder-simd.wasm",
                                 "/decoder-worker.js",
                                 "/frame.kwf2",
                                 "/frame.kwf2?after=1",
                                 "/snapshot.png",
                                 "/snapshot.jpg",
                                 "/stream.mjpg",
                                 "/metrics",
                                 "/state",
                                 "/time",
                                 "/nothing"};
    for (const char* path : paths) {
        const HttpReply reply = curlGet(QString::fromLatin1(path), nullptr, nullptr);
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"Oculet\", charset=\"UTF-8\"")
            << path;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << path;
        EXPECT_EQ(reply.body, "This camera needs a user name and password.\n") << path;
    }
    const HttpReply post = curlRequest({"-X", "POST", base + "/state"});
    EXPECT_EQ(post.status, 401);

    for (const Login& login : kLogins) {
        HttpReply reply = curlGet("/state", login.user, login.password);
        EXPECT_EQ(reply.status, 200) << login.kind;
        EXPECT_TRUE(reply.body.startsWith("{\"grabbing\"")) << login.kind;
        reply = curlGet("/nothing", login.user, login.password);
        EXPECT_EQ(reply.status, 404) << login.kind;

        // A wrong one is answered only after the delay.
        QElapsedTimer clock;
        clock.start();
        reply = curlGet("/state", login.user, "wrong");
        EXPECT_EQ(reply.status, 401) << login.kind;
        EXPECT_GE(clock.elapsed(), limits.loginDelayMs) << login.kind;
        EXPECT_EQ(reply.body, "Wrong user name or password.\n") << login.kind;
        EXPECT_FALSE(reply.body.contains("grabbing")) << login.kind;
    }
}

// Wrong passwords from one address are checked only so often; beyond that the address gets
// 429 whatever it sends, until its budget refills: a wrong guess, a right password never
// checked and one proven before are answered alike, so the answers tell no guess apart.
// Other addresses are still let in.
TEST_F(HttpLoginTest, WrongPasswordsFromOneAddressAreThrottled)
{
    limits.loginBurst = 3;
    limits.loginsPerMinute = 1;
    // A reverse proxy (--http-proxy) is throttled the same: it must not make guessing cheaper.
    for (const QStringList& proxies : {QStringList(), QStringList{QStringLiteral("127.0.0.1")}}) {
        const std::string which = proxies.join(' ').toStdString();
        access.proxies = proxies;
        startServer();
        EXPECT_EQ(curlGet("/state", "ada", "sha512-secret").status, 200) << which;  // one check
        EXPECT_EQ(curlGet("/state", "bo", "guess1").status, 401) << which;
        EXPECT_EQ(curlGet("/state", "bo", "guess2").status, 401) << which;
        const HttpReply refused = curlGet("/state", "bo", "yescrypt-secret");
        EXPECT_EQ(refused.status, 429) << which;
        EXPECT_GE(refused.header("Retry-After").toInt(), 30)
            << refused.header("Retry-After").toStdString();
        const struct {
            const char *user, *password, *kind;
        } asked[] = {
            {"bo", "guess3", "a wrong guess"},
            {"bo", "yescrypt-secret", "a right password not checked yet"},
            {"ada", "sha512-secret", "a right password proven before"},
        };
        for (const auto& [user, password, kind] : asked) {
            const HttpReply reply = curlGet("/state", user, password);
            EXPECT_EQ(reply.status, 429) << which << kind;
            EXPECT_EQ(reply.body, refused.body) << which << kind;
            EXPECT_GE(reply.header("Retry-After").toInt(), 30) << which << kind;
        }
        EXPECT_EQ(curlGet("/state", "ada", "sha512-secret", "127.0.0.2").status, 200) << which;
        EXPECT_EQ(curlGet("/state", "bo", "yescrypt-secret", "127.0.0.2").status, 200) << which;
    }
}

// The delay of a refused login holds no serving thread: with a single one, a right login is
// answered while a wrong one waits.
TEST_F(HttpLoginTest, TheDelayHoldsNoThread)
{
    limits.threads = 1;
    limits.loginDelayMs = 1500;
    startServer();
    ASSERT_EQ(curlGet("/state", "ada", "sha512-secret").status, 200);
    QProcess wrong;
    wrong.start(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                         "ada:wrong", base + "/state"});
    ASSERT_TRUE(wrong.waitForStarted());
    QThread::msleep(300);  // its check is done, its answer waits
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(curlGet("/state", "ada", "sha512-secret").status, 200);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(wrong.state(), QProcess::Running);
    QEventLoop loop;
    QObject::connect(&wrong, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (wrong.state() != QProcess::NotRunning)
        loop.exec();
    EXPECT_EQ(wrong.readAllStandardOutput(), "401");
}

// A self-signed certificate for 127.0.0.1 and localhost, and its key, in dir.
void makeCertificate(const ScopedWorkDir& dir, const char* cert, const char* key)
{
    const ToolRun run =
        runTool(QStringLiteral("openssl"),
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", inDir(dir, key), "-out",
                 inDir(dir, cert)});
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
}

// A certificate and key made in dir, named in *access: the next start serves HTTPS.
void useCertificate(const ScopedWorkDir& dir, HttpAccessOptions* access)
{
    makeCertificate(dir, "cert.pem", "key.pem");
    access->certFile = inDir(dir, "cert.pem");
    access->keyFile = inDir(dir, "key.pem");
}

TEST_F(HttpServerTest, ServesHttpsWithTheGivenCertificate)
{
    ScopedWorkDir dir;
    useCertificate(dir, &access);
    startServer();
    ASSERT_TRUE(server->isHttps());
    ASSERT_TRUE(base.startsWith(QLatin1String("https://")));
    const Frame f = makeFrame(24, 16, 41);
    publish(f);
    HttpReply reply = curlRequest({"--cacert", access.certFile, base + "/frame.kwf2"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, f.compressed);
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    reply = curlRequest({"--cacert", access.certFile,
                         QStringLiteral("https://localhost:%1/state").arg(server->port())});
    EXPECT_EQ(reply.status, 200);
    // Without trust in the certificate, and in the clear, nothing is served.
    EXPECT_EQ(curlRequest({base + "/state"}).status, 0);
    EXPECT_EQ(curlRequest({QStringLiteral("http://127.0.0.1:%1/state").arg(server->port())}).status,
              0);
}

// HTTPS speaks TLS 1.2 and 1.3 only, with suites that encrypt and authenticate in one (AEAD):
// a client willing to speak nothing else gets no handshake.
TEST_F(HttpServerTest, HttpsTakesTls12And13WithAeadSuitesOnly)
{
    ScopedWorkDir dir;
    useCertificate(dir, &access);
    startServer();
    const struct {
        const char* name;
        QStringList client;
        int status;
    } cases[] = {
        {"TLS 1.3", {"--tlsv1.3"}, 200},
        {"TLS 1.2, AES-GCM",
         {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         200},
        {"TLS 1.2, ChaCha20-Poly1305",
         {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         200},
        {"TLS 1.2, AES-CBC with SHA-1",
         {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-SHA"},
         0},
        {"TLS 1.2, AES-CBC with SHA-384",
         {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES256-SHA384"},
         0},
        // The client's own floor lowered, so that only the server can refuse.
        {"TLS 1.1", {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"}, 0},
        {"TLS 1.0", {"--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"}, 0},
    };
    for (const auto& c : cases) {
        const HttpReply reply =
            curlRequest(QStringList{"--cacert", access.certFile} + c.client + QStringList{base + "/state"});
        EXPECT_EQ(reply.status, c.status) << c.name;
    }
}

// A TLS handshake has a limit of its own, shorter than a request's: a client that stalls in
// it is closed then, while one whose handshake is done has the rest of the request's time.
TEST_F(HttpServerTest, AStalledTlsHandshakeIsClosedAtItsOwnLimit)
{
    ScopedWorkDir dir;
    useCertificate(dir, &access);
    limits.handshakeMs = 500;
    limits.headerMs = 10000;
    startServer();
    publish(makeFrame(16, 16, 42));

    QTcpSocket stalled;
    stalled.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(stalled.waitForConnected(5000));
    stalled.write("\x16", 1);  // the first byte of a ClientHello
    QElapsedTimer clock;
    clock.start();
    while (stalled.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 8000) {
        QCoreApplication::processEvents();  // the server's timer
        stalled.waitForReadyRead(20);
    }
    EXPECT_NE(stalled.state(), QAbstractSocket::ConnectedState);
    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_LT(clock.elapsed(), 5000) << "closed at the request's limit, not the handshake's";

    // Handshake done at once, request sent well after the handshake's limit.
    const ToolRun late = runTool(
        QStringLiteral("sh"),
        {"-c", QStringLiteral("(sleep 2; printf 'GET /state HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
                              "Connection: close\\r\\n\\r\\n'; sleep 3) | openssl s_client "
                              "-quiet -connect 127.0.0.1:%1 -CAfile %2")
                   .arg(server->port())
                   .arg(access.certFile)});
    EXPECT_TRUE(late.output.contains("\"grabbing\"")) << late.output.toStdString()
                                                      << late.error.toStdString();
}

TEST(HttpServerStart, RefusesUnusableAccessFiles)
{
    ScopedWorkDir dir;
    makeCertificate(dir, "cert.pem", "key.pem");
    makeCertificate(dir, "other-cert.pem", "other-key.pem");
    writeFile(inDir(dir, "broken.pem"),
              "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    writeFile(inDir(dir, "text"), "not a certificate\n");
    writeFile(inDir(dir, "users"), "ada:$6$abc\n", 0644);
    struct Case {
        const char* cert;
        const char* key;
        const char* users;
        const char* message;
    };
    const Case cases[] = {
        {"cert.pem", nullptr, nullptr, "--http-cert and --http-key go together"},
        {nullptr, "key.pem", nullptr, "--http-cert and --http-key go together"},
        {"missing.pem", "key.pem", nullptr, "--http-cert: cannot read"},
        {"cert.pem", "missing.pem", nullptr, "--http-key: cannot read"},
        {"text", "key.pem", nullptr, "--http-cert: "},
        {"broken.pem", "key.pem", nullptr, "cannot serve HTTPS on 127.0.0.1 port 0: "},
        {"cert.pem", "other-key.pem", nullptr, "cannot serve HTTPS on 127.0.0.1 port 0: "},
        {nullptr, nullptr, "users", "--http-auth: "},
    };
    for (const Case& c : cases) {
        HttpAccessOptions access;
        if (c.cert)
            access.certFile = inDir(dir, c.cert);
        if (c.key)
            access.keyFile = inDir(dir, c.key);
        if (c.users)
            access.passwordFile = inDir(dir, c.users);
        HttpServer server;
        QString error;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.start(QStringLiteral("127.0.0.1"), 0, &error, access)) << c.message;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(error.indexOf(QLatin1String(c.message)), -1) << error.toStdString();
        EXPECT_EQ(error.indexOf(QLatin1Char('\n')), -1) << error.toStdString();
        EXPECT_EQ(printed, "") << c.message;  // the reason is in the error, once
        EXPECT_EQ(server.port(), 0);
    }
}

TEST_F(HttpServerTest, SecurityHeadersOnEveryRoute)
{
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* cacheControl;
    };
    const Case cases[] = {
        {"GET", "/", 200, "no-cache"},
        {"GET", "/page.js", 200, "no-cache"},
        {"GET", "/page.css", 200, "no-cache"},
        {"GET", "/decoder.js", 200, "no-cache"},
        {"GET", "/decoder-worker.js", 200, "no-cache"},
        {"GET", "/decoder-simd.wasm", 200, "no-cache"},
        {"GET", "/frame.kwf2", 200, "no-cache"},
        {"GET", "/snapshot.png", 200, "no-cache"},
        {"GET", "/snapshot.jpg", 200, "no-cache"},
        {"HEAD", "/stream.mjpg", 200, "no-store"},
        {"GET", "/metrics", 200, "no-store"},
        {"GET", "/state", 200, "no-store"},
        {"GET", "/time", 200, "no-store"},
        {"GET", "/nothing", 404, "no-store"},
        {"POST", "/state", 405, "no-store"},
    };
    for (const bool cors : {false, true}) {
        access.allowOrigin = cors ? QStringLiteral("https://example.org") : QString();
        startServer();
        publish(makeFrame(16, 16, 42));
        for (const Case& c : cases) {
            const HttpReply reply = httpRequest(c.method, base + QString::fromLatin1(c.path));
            const std::string what = std::string(c.method) + " " + c.path + (cors ? " cors" : "");
            EXPECT_EQ(reply.status, c.status) << what;
            EXPECT_EQ(reply.header("Cache-Control"), c.cacheControl) << what;
            EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << what;
            EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer") << what;
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"),
                      cors ? QByteArray("https://example.org") : QByteArray())
                << what;
            // A page of that origin reads the frame's number, size and grab time.
            EXPECT_EQ(reply.header("Access-Control-Expose-Headers").contains("X-Frame-Captured"),
                      cors)
                << what;
            const QByteArray policy = reply.header("Content-Security-Policy");
            // The page's, and its workers', whose script brings its own policy.
            if (QByteArray(c.path) == "/" || QByteArray(c.path) == "/decoder-worker.js") {
                EXPECT_TRUE(policy.contains("default-src 'none'")) << policy.toStdString();
                EXPECT_TRUE(policy.contains("script-src 'self' 'wasm-unsafe-eval';"))
                    << policy.toStdString();
                EXPECT_TRUE(policy.contains("worker-src 'self';")) << policy.toStdString();
                EXPECT_TRUE(policy.contains("connect-src 'self';")) << policy.toStdString();
                EXPECT_TRUE(policy.contains("style-src 'self';")) << policy.toStdString();
                EXPECT_TRUE(policy.contains("frame-ancestors 'none'")) << policy.toStdString();
                EXPECT_FALSE(policy.contains("unsafe-inline")) << policy.toStdString();
                // Nothing inline that the policy would block.
                for (const char* inline_ :
                     {"<script>", "<style", " style=", " onload=", " onclick="})
                    EXPECT_FALSE(reply.body.contains(inline_)) << inline_;
            } else {
                EXPECT_TRUE(policy.isEmpty()) << what;
            }
        }
    }
    // The page's files are revalidated by their tag.
    const HttpReply script = get("/page.js");
    ASSERT_FALSE(script.header("ETag").isEmpty());
    const HttpReply again = get("/page.js", {{"If-None-Match", script.header("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.isEmpty());
    EXPECT_EQ(get("/page.js", {{"If-None-Match", "\"other\""}}).status, 200);
}

TEST_F(HttpServerTest, RequestsNamingAnotherHostGet400)
{
    access.hostNames = QStringList{QStringLiteral("camera.example.org")};
    startServer();
    struct Case {
        const char* host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", 200},  {"localhost:80", 200}, {"camera.example.org", 200},
        {"[::1]:8080", 200}, {"evil.example", 400}, {"camera.example.org.evil.example", 400},
    };
    for (const Case& c : cases) {
        const HttpReply reply =
            curlRequest({"-H", QStringLiteral("Host: %1").arg(c.host), base + "/state"});
        EXPECT_EQ(reply.status, c.status) << c.host;
        if (c.status == 400) {
            EXPECT_FALSE(reply.body.contains("grabbing")) << c.host;
            EXPECT_TRUE(reply.body.contains("--http-host")) << c.host;
        }
    }
    // HTTP/1.0 may leave the Host out; a browser never does, and no name is no name of ours.
    EXPECT_EQ(curlRequest({"-0", "-H", "Host:", base + "/state"}).status, 400);
}

TEST_F(HttpServerTest, RequestsBeyondTheRateGet429)
{
    limits.requestsPerSecond = 0.5;
    limits.requestBurst = 5;
    startServer();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get("/state").status, 200) << i;
    const HttpReply refused = get("/state");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "2");
    EXPECT_EQ(refused.header("Cache-Control"), "no-store");
    EXPECT_EQ(curlRequest({"--interface", "127.0.0.2", base + "/state"}).status, 200);
}

// A reverse proxy asks for every viewer behind it: from an address of --http-proxy the
// budget does not hold, from any other it still does.
TEST_F(HttpServerTest, AReverseProxyHasNoRequestBudget)
{
    limits.requestsPerSecond = 0.5;
    limits.requestBurst = 5;
    access.proxies = QStringList{QStringLiteral("127.0.0.1")};
    startServer();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(get("/state").status, 200) << i;
    const auto fromOther = [&] {
        return curlRequest({"--interface", "127.0.0.2", base + "/state"}).status;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fromOther(), 200) << i;
    EXPECT_EQ(fromOther(), 429);
}

// One response read from a connection: its status line, headers and Content-Length body.
HttpReply readResponse(QTcpSocket& socket, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray received;
    HttpReply reply;
    int end = -1;
    while ((end = received.indexOf("\r\n\r\n")) < 0 && clock.elapsed() < limitMs &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        received += socket.readAll();
    }
    if (end < 0)
        return reply;
    reply = parseHead(received.left(end));
    const int length = reply.header("Content-Length").toInt();
    reply.body = received.mid(end + 4);
    while (reply.body.size() < length && clock.elapsed() < limitMs &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        reply.body += socket.readAll();
    }
    return reply;
}

TEST(SharedEncoding, OneEncodingPerFrameForAllWhoAsk)
{
    int made = 0;
    SharedEncoding encoding(
        [&](const QImage& picture) {
            ++made;
            return QByteArray::number(picture.width());
        },
        2);
    using Step = SharedEncoding::Step;
    SharedEncoding::Encoded out;
    const QImage small(3, 1, QImage::Format_RGB888), large(5, 1, QImage::Format_RGB888);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(encoding.ask(1, 0, &out), Step::Encode);
    EXPECT_EQ(encoding.ask(1, 0, &out), Step::Wait);
    EXPECT_EQ(encoding.ask(1, 0, &out), Step::Wait);
    EXPECT_EQ(encoding.ask(1, 0, &out), Step::Full);  // two promised already
    EXPECT_TRUE(encoding.wait(&a));
    EXPECT_TRUE(encoding.wait(&b));
    std::vector<void*> waiters;
    out = encoding.make(small, 1, 0, &waiters);
    EXPECT_EQ(out.bytes, "3");
    EXPECT_EQ(waiters, (std::vector<void*>{&a, &b}));
    EXPECT_EQ(encoding.ask(1, 0, &out), Step::Ready);
    EXPECT_EQ(out.bytes, "3");
    EXPECT_EQ(made, 1);

    // A waiter that files itself after the encoding is done resumes itself.
    EXPECT_EQ(encoding.ask(2, 0, &out), Step::Encode);
    EXPECT_EQ(encoding.ask(2, 0, &out), Step::Wait);
    EXPECT_EQ(encoding.make(large, 2, 0, &waiters).bytes, "5");
    EXPECT_TRUE(waiters.empty());
    EXPECT_FALSE(encoding.wait(&c));
    EXPECT_EQ(encoding.latest().number, 2u);
    // Frame 2 of another run (a board that restarted, at a hub) is another picture.
    EXPECT_EQ(encoding.ask(2, 9, &out), Step::Encode);
    EXPECT_EQ(encoding.make(small, 2, 9, &waiters).bytes, "3");
    EXPECT_EQ(encoding.latest().run, 9u);
    EXPECT_EQ(encoding.ask(2, 9, &out), Step::Ready);

    // A client gone before its encoding: nothing is made, the waiters ask again.
    EXPECT_EQ(encoding.ask(3, 0, &out), Step::Encode);
    EXPECT_EQ(encoding.ask(3, 0, &out), Step::Wait);
    EXPECT_TRUE(encoding.wait(&a));
    encoding.abandon(&waiters);
    EXPECT_EQ(waiters, (std::vector<void*>{&a}));
    EXPECT_EQ(encoding.ask(3, 0, &out), Step::Encode);
    EXPECT_EQ(made, 3);

    // After stop, the waiters are handed back and no one files itself again.
    EXPECT_EQ(encoding.ask(3, 0, &out), Step::Wait);
    EXPECT_TRUE(encoding.stop().empty());
    EXPECT_FALSE(encoding.wait(&b));
}

// Arguments for curl to make `count` requests for url at once, each on its connection, and
// write `format` of each on a line.
QStringList parallelCurl(int count, const QString& url, const QString& format)
{
    QStringList arguments{
        "-s", "-Z",          "--parallel-immediate", "--parallel-max", QString::number(count),
        "-w", format + "\\n"};
    for (int i = 0; i < count; ++i)
        arguments << "-o"
                  << "/dev/null" << url;
    return arguments;
}

// Many requests at once for a picture whose PNG or JPEG takes a while: one encoding for them
// all; beyond the bound of those waiting for the PNG, 503 with Retry-After.
TEST_F(HttpServerTest, OneEncodingServesAllWhoAskAtOnce)
{
    limits.connectionsPerAddress = 100;
    const int kRequests = 24;
    // A noisy picture, slow to compress: the requests come while it is encoded.
    QImage picture(2400, 2400, QImage::Format_RGB888);
    std::mt19937 random(43);
    for (int y = 0; y < picture.height(); ++y) {
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < picture.width() * 3; ++x)
            line[x] = uchar(random());
    }
    // A new frame, then kRequests requests for its picture: all connected first, then all
    // the requests within microseconds, so the first one's encoding has hardly begun when the
    // last one comes. How many got 503; every 200 is the one encoding.
    const auto round = [&](const char* path = "/snapshot.png") {
        publish(Frame{"frame", picture, {}}, 30, 1000);
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < kRequests; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QStringLiteral("127.0.0.1"), server->port());
            EXPECT_TRUE(clients.back()->waitForConnected(5000));
        }
        for (const auto& client : clients) {
            client->write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            client->flush();
        }
        int busy = 0;
        QByteArray encoding;
        for (const auto& client : clients) {
            const HttpReply reply = readResponse(*client);
            if (reply.status == 503) {
                EXPECT_EQ(reply.header("Retry-After"), "1");
                ++busy;
                continue;
            }
            EXPECT_EQ(reply.status, 200);
            if (encoding.isEmpty())
                encoding = reply.body;
            EXPECT_TRUE(reply.body == encoding) << "every 200 is the one encoding";
        }
        return busy;
    };

    limits.snapshotWaiting = kRequests;
    startServer();
    EXPECT_EQ(round(), 0);
    EXPECT_EQ(server->snapshotEncodings(), 1u);
    // As many as there are connections may wait for the JPEG: the streams wait for each one.
    EXPECT_EQ(round("/snapshot.jpg"), 0);
    EXPECT_EQ(server->jpegEncodings(), 1u);

    // Beyond two waiting, 503. Which requests meet the encoding depends on how the library's
    // threads took the connections in (those of the encoding thread itself come after it and
    // get it), so a few rounds may be needed to see one turned away.
    limits.snapshotWaiting = 2;
    startServer();
    int busy = 0;
    for (int rounds = 1; rounds <= 10 && busy == 0; ++rounds) {
        busy = round();
        EXPECT_EQ(server->snapshotEncodings(), std::uint64_t(rounds));
        EXPECT_LE(busy, kRequests - 1 - 2);  // one encodes, two wait
    }
    EXPECT_GT(busy, 0);
    const HttpReply png = get("/snapshot.png");
    EXPECT_EQ(QImage::fromData(png.body, "PNG").convertToFormat(QImage::Format_RGB888), picture);
}

// A request whose client has gone by the time its turn comes is not encoded for.
TEST_F(HttpServerTest, NoPngForAClientThatHasGone)
{
    const Frame f = makeFrame(64, 48, 46);
    publish(f);
    for (int i = 0; i < 5; ++i) {
        // The request and the end of the connection go out together.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const char request[] = "GET /snapshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(fd, request, sizeof request - 1, MSG_MORE), ssize_t(sizeof request - 1));
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    QThread::msleep(300);
    EXPECT_EQ(server->snapshotEncodings(), 0u);
    EXPECT_EQ(get("/snapshot.png").status, 200);
    EXPECT_EQ(server->snapshotEncodings(), 1u);
}

// Long polls wait without a thread: far more of them than serving threads all get the next
// frame.
TEST_F(HttpServerTest, LongPollsOutnumberTheServingThreads)
{
    limits.threads = 2;
    limits.connectionsPerAddress = 200;
    const int kPolls = 120;
    startServer();
    const Frame a = makeFrame(16, 16, 44), b = makeFrame(16, 16, 45);
    publish(a);
    const QStringList arguments =
        parallelCurl(kPolls, base + "/frame.kwf2?after=1", "%{http_code} %header{etag}");
    // The frame comes once they all wait; the state is served meanwhile.
    int stateStatus = 0;
    QTimer::singleShot(1500, [&] {
        stateStatus = get("/state").status;
        publish(b);
    });
    const ToolRun run = runTool(QStringLiteral("curl"), arguments, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.error.toStdString();
    EXPECT_EQ(stateStatus, 200);
    const QList<QByteArray> answers = run.output.trimmed().split('\n');
    EXPECT_EQ(answers.size(), kPolls);
    EXPECT_EQ(answers.count("200 \"2\""), kPolls) << run.output.toStdString();
}

// Content-Length headers that disagree get 400, and the connection ends with it: what the
// second length would leave over is never read as a request of its own. Lengths that agree
// frame the body as one would.
TEST_F(HttpServerTest, ConflictingContentLengthsGet400)
{
    publish(makeFrame(16, 16, 3));
    const QByteArray smuggled = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* name;
        QByteArray request;
        int status;
    } cases[] = {
        {"a GET, the longer first",
         "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             QByteArray::number(smuggled.size()) + "\r\nContent-Length: 0\r\n\r\n" + smuggled,
         400},
        {"a POST, the shorter first",
         "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: " +
             QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled,
         400},
        {"lengths that agree",
         "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\ncontent-length: 0"
         "\r\n\r\n" + smuggled,
         200},
    };
    for (const auto& c : cases) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
        ASSERT_TRUE(socket.waitForConnected(5000)) << c.name;
        socket.write(c.request);
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        // Until the server closes (after a 400), or both answers of a kept-alive connection.
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000 &&
               answer.count("HTTP/1.1 ") < 2) {
            socket.waitForReadyRead(50);
            answer += socket.readAll();
        }
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.status)))
            << c.name << ": " << answer.left(200).toStdString();
        if (c.status == 400) {
            EXPECT_EQ(answer.count("HTTP/1.1 "), 1) << c.name << ": " << answer.toStdString();
            EXPECT_FALSE(answer.contains("grabbing")) << c.name;
            EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << c.name;
        } else {
            EXPECT_EQ(answer.count("HTTP/1.1 200"), 2) << c.name << ": " << answer.toStdString();
        }
    }
}

// A client that sends its request a byte at a time (in its headers, or in a body nobody asked
// for) is cut off at the time limit, and one that sends nothing too; others are served
// meanwhile.
TEST_F(HttpServerTest, RequestsHaveATimeLimit)
{
    limits.headerMs = 600;
    startServer();
    const QByteArray starts[] = {
        "GET /state HTTP/1.1\r\n",
        "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
    };
    for (const QByteArray& start : starts) {
        QTcpSocket slow, silent;
        for (QTcpSocket* socket : {&slow, &silent}) {
            socket->connectToHost(QStringLiteral("127.0.0.1"), server->port());
            ASSERT_TRUE(socket->waitForConnected(5000));
        }
        slow.write(start);
        QElapsedTimer clock;
        clock.start();
        while (slow.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 5000) {
            slow.write("X");
            slow.waitForBytesWritten(100);
            QThread::msleep(50);
            QCoreApplication::processEvents();  // the server's timer
            slow.waitForReadyRead(1);
        }
        EXPECT_GE(clock.elapsed(), 500) << start.toStdString();
        EXPECT_LT(clock.elapsed(), 3000) << start.toStdString();
        EXPECT_TRUE(slow.readAll().isEmpty()) << start.toStdString();
        EXPECT_EQ(get("/state").status, 200);
        while (silent.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 5000) {
            QCoreApplication::processEvents();
            silent.waitForReadyRead(20);
        }
        EXPECT_NE(silent.state(), QAbstractSocket::ConnectedState);
    }
}

}  // namespace

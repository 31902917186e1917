// The publishers' options: the board's name, the MQTT broker's URL, its password file (refused
// when others may read it), the snapshot interval, the JPEG quality, and the NATS servers and
// credentials files.

#include "app/command_line.h"
#include "options/board_name.h"
#include "tests/support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

CommandLineResult parse(const QStringList& arguments)
{
    return parseCommandLine(QStringList{QStringLiteral("oculet")} + arguments);
}

class PublishOptionsTest : public ::testing::Test {
protected:
    // A password file with these contents and mode; its path.
    QString passwordFile(const char* name, const QByteArray& contents, mode_t mode)
    {
        const std::string path = dir.file(name);
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return QString::fromStdString(path);
    }

    ScopedWorkDir dir;
};

TEST_F(PublishOptionsTest, AcceptedValues)
{
    const QString pw = passwordFile("pw", "viewer:se:cret\r\nignored\n", 0600);
    const CommandLineResult r =
        parse({"--name", "yard-cam_2", "--mqtt", "mqtt://broker.lan", "--mqtt-password-file", pw,
               "--mqtt-interval", "0.5", "--jpeg-quality", "100"});
    ASSERT_TRUE(r.run) << r.error.toStdString();
    EXPECT_EQ(r.options.name, "yard-cam_2");
    EXPECT_EQ(r.options.mqtt.host, "broker.lan");
    EXPECT_EQ(r.options.mqtt.port, 1883);
    EXPECT_FALSE(r.options.mqtt.tls);
    EXPECT_EQ(r.options.mqtt.user, "viewer");
    EXPECT_EQ(r.options.mqtt.password, "se:cret");
    EXPECT_DOUBLE_EQ(r.options.mqtt.intervalSeconds, 0.5);
    EXPECT_EQ(r.options.jpegQuality, 100);

    struct Url {
        const char* text;
        const char* shown;  // MqttSettings::url()
        bool tls;
    };
    const Url urls[] = {
        {"mqtt://127.0.0.1:1884", "mqtt://127.0.0.1:1884", false},
        {"mqtts://broker.example", "mqtts://broker.example:8883", true},
        {"MQTT://Broker:1/", "mqtt://broker:1", false},
        {"mqtt://[::1]:1883", "mqtt://[::1]:1883", false},
    };
    for (const Url& u : urls) {
        const CommandLineResult result = parse({"--mqtt", u.text});
        ASSERT_TRUE(result.run) << u.text << ": " << result.error.toStdString();
        EXPECT_EQ(result.options.mqtt.url().toStdString(), u.shown);
        EXPECT_EQ(result.options.mqtt.tls, u.tls) << u.text;
        EXPECT_TRUE(result.options.mqtt.user.isEmpty());
    }

    const QString creds = passwordFile(
        "board.creds", "-----BEGIN NATS USER JWT-----\nJWT\n------END NATS USER JWT------\n", 0600);
    const CommandLineResult nats =
        parse({"--nats", "nats://10.0.0.1, tls://[fd00::2]:4333,NATS://c", "--nats-creds", creds});
    ASSERT_TRUE(nats.run) << nats.error.toStdString();
    EXPECT_EQ(nats.options.nats.urls(), "nats://10.0.0.1:4222,tls://[fd00::2]:4333,nats://c:4222");
    EXPECT_EQ(nats.options.nats.credsFile, creds);
    const CommandLineResult natsPassword =
        parse({"--nats", "nats://c", "--nats-password-file", pw});
    ASSERT_TRUE(natsPassword.run) << natsPassword.error.toStdString();
    EXPECT_EQ(natsPassword.options.nats.user, "viewer");
    EXPECT_EQ(natsPassword.options.nats.password, "se:cret");

    // Without the options: no MQTT, one snapshot a second, quality 85, a valid default name.
    const CommandLineResult plain = parse({});
    ASSERT_TRUE(plain.run);
    EXPECT_FALSE(plain.options.mqtt.enabled());
    EXPECT_DOUBLE_EQ(plain.options.mqtt.intervalSeconds, 1.0);
    EXPECT_EQ(plain.options.jpegQuality, 85);
    EXPECT_EQ(plain.options.name, defaultBoardName());
    EXPECT_TRUE(boardNameProblem(plain.options.name).isEmpty()) << plain.options.name.toStdString();
}

TEST_F(PublishOptionsTest, RefusedValuesSayWhatIsWrong)
{
    const QString readable = passwordFile("readable", "viewer:secret\n", 0644);
    const QString groupOnly = passwordFile("group", "viewer:secret\n", 0640);
    const QString noUser = passwordFile("nouser", "secret\n", 0600);
    const QString emptyUser = passwordFile("emptyuser", ":secret\n", 0600);
    const QString missing = QString::fromStdString(dir.file("missing"));
    const QString pwOk = passwordFile("ok", "viewer:secret\n", 0600);
    const QString credsOk = passwordFile("ok.creds", "-----BEGIN NATS USER JWT-----\n", 0600);
    struct Case {
        QStringList arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--name", ""}, "--name must not be empty"},
        {{"--name", "yard.cam"}, "--name takes letters, digits, '-' and '_' only, not 'yard.cam'"},
        {{"--name", "cam/1"}, "not 'cam/1'"},
        {{"--name", "cam 1"}, "not 'cam 1'"},
        {{"--name", "caméra"}, "not 'caméra'"},
        {{"--name", "cam#"}, "not 'cam#'"},
        {{"--mqtt", "broker:1883"}, "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {{"--mqtt", "http://broker"}, "not 'http://broker'"},
        {{"--mqtt", "mqtt://"}, "not 'mqtt://'"},
        {{"--mqtt", "mqtt://broker:0"}, "not 'mqtt://broker:0'"},
        {{"--mqtt", "mqtt://broker:65536"}, "not 'mqtt://broker:65536'"},
        {{"--mqtt", "mqtt://broker/topic"}, "not 'mqtt://broker/topic'"},
        {{"--mqtt", "mqtt://broker?x=1"}, "not 'mqtt://broker?x=1'"},
        {{"--mqtt", "mqtt://viewer:secret@broker"},
         "put the user and password in --mqtt-password-file"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", readable},
         "may be read or changed by others (mode 0644); make it the owner's alone: chmod 600"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", groupOnly}, "(mode 0640)"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", noUser},
         "must begin with a line USER:PASSWORD"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", emptyUser},
         "must begin with a line USER:PASSWORD"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", missing},
         "cannot read --mqtt-password-file"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", QString::fromStdString(dir.path())},
         "is not a regular file"},
        {{"--mqtt", "mqtt://b", "--mqtt-interval", "0"},
         "--mqtt-interval takes seconds from 0.1 to 3600, not '0'"},
        {{"--mqtt", "mqtt://b", "--mqtt-interval", "-1"}, "not '-1'"},
        {{"--mqtt", "mqtt://b", "--mqtt-interval", "nan"}, "not 'nan'"},
        {{"--mqtt", "mqtt://b", "--mqtt-interval", "7200"}, "not '7200'"},
        {{"--mqtt-password-file", readable}, "may be read or changed by others"},
        {{"--nats", "c:4222"},
         "--nats takes nats://HOST[:PORT] or tls://HOST[:PORT] servers, separated by commas, not "
         "'c:4222'"},
        {{"--nats", "nats://a,"}, "not ''"},
        {{"--nats", "nats://a,mqtt://b"}, "not 'mqtt://b'"},
        {{"--nats", "nats://board:secret@a"},
         "put credentials in --nats-creds or --nats-password-file"},
        {{"--nats", "nats://a", "--nats-creds", readable}, "--nats-creds"},
        {{"--nats", "nats://a", "--nats-creds", readable},
         "may be read or changed by others (mode 0644)"},
        {{"--nats", "nats://a", "--nats-creds", noUser}, "is not a NATS credentials file"},
        {{"--nats", "nats://a", "--nats-password-file", groupOnly}, "(mode 0640)"},
        {{"--nats", "nats://a", "--nats-password-file", emptyUser},
         "must begin with a line USER:PASSWORD"},
        {{"--nats-creds", noUser}, "is not a NATS credentials file"},
        {{"--nats", "nats://a", "--nats-password-file", pwOk, "--nats-creds", credsOk},
         "--nats-creds and --nats-password-file: give one"},
        {{"--jpeg-quality", "0"}, "--jpeg-quality takes 1 to 100, not '0'"},
        {{"--jpeg-quality", "101"}, "not '101'"},
        {{"--jpeg-quality", "high"}, "not 'high'"},
    };
    for (const Case& c : cases) {
        const std::string what = c.arguments.join(' ').toStdString();
        const CommandLineResult result = parse(c.arguments);
        EXPECT_FALSE(result.run) << what;
        EXPECT_EQ(result.exitCode, 2) << what;
        EXPECT_NE(result.error.toStdString().find(c.message), std::string::npos)
            << what << "\n"
            << result.error.toStdString();
        // Never the password, whatever went wrong.
        EXPECT_EQ(result.error.indexOf(QStringLiteral("secret")), -1) << what;
    }
}

// Under a systemd unit the secrets are credentials: a bare name is looked for in
// $CREDENTIALS_DIRECTORY, by every option that reads a secret; a path is a path.
TEST_F(PublishOptionsTest, SecretsAsABareNameAreTheServicesCredentials)
{
    const std::string credentials = dir.file("credentials");
    ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
    passwordFile("credentials/mqtt-password", "board:from-credential\n", 0400);
    // The unit's stand-in for a file it did not find (SetCredential=ID:\n).
    passwordFile("credentials/nats-password", "\n", 0400);
    const QString own = passwordFile("mqtt-password", "board:from-working-folder\n", 0600);
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("CREDENTIALS_DIRECTORY"); }
    } unset;

    struct Case {
        QStringList arguments;
        const char* user;  // the MQTT user read; null: refused
        const char* says;  // part of the refusal
    };
    const Case cases[] = {
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", "mqtt-password"}, "board", ""},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", own}, "board", ""},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", "./mqtt-password"}, "board", ""},
        {{"--nats", "nats://c", "--nats-password-file", "nats-password"},
         nullptr,
         "--nats-password-file nats-password: the service's unit found no file for this "
         "credential: its LoadCredential=nats-password:... line names where it looks"},
        {{"--http-auth", "users"},
         nullptr,
         "--http-auth users: the service was given no credential of that name"},
        {{"--nats", "nats://c", "--nats-creds", "nats.creds"}, nullptr, "--nats-creds nats.creds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLineResult r = parse(c.arguments);
        EXPECT_EQ(r.run, c.user != nullptr) << r.error.toStdString();
        if (c.user) {
            EXPECT_EQ(r.options.mqtt.user.toStdString(), c.user);
            EXPECT_EQ(r.options.mqtt.password.toStdString(),
                      c.arguments.last().contains('/') ? "from-working-folder"
                                                       : "from-credential");
        } else {
            EXPECT_NE(r.error.toStdString().find(c.says), std::string::npos) << r.error.toStdString();
        }
    }
    // The HTTP server's files: the path its start reads.
    const CommandLineResult http = parse({"--http-key", "mqtt-password", "--http-cert", "/c.pem"});
    ASSERT_TRUE(http.run) << http.error.toStdString();
    EXPECT_EQ(http.options.httpAccess.keyFile.toStdString(), credentials + "/mqtt-password");
    EXPECT_EQ(http.options.httpAccess.certFile.toStdString(), "/c.pem");

    // Outside a unit a bare name is a file in the working folder.
    unsetenv("CREDENTIALS_DIRECTORY");
    const CommandLineResult plain = parse({"--mqtt", "mqtt://b", "--mqtt-password-file", "mqtt-password"});
    ASSERT_TRUE(plain.run) << plain.error.toStdString();
    EXPECT_EQ(plain.options.mqtt.password.toStdString(), "from-working-folder");
}

TEST(BoardNameTest, OnlyLettersDigitsHyphensAndUnderscores)
{
    for (const char* good : {"a", "Z", "0", "-", "_", "board-7_A"})
        EXPECT_TRUE(boardNameProblem(QString::fromLatin1(good)).isEmpty()) << good;
    for (const char* bad : {"", "a.b", "a*", "a>", "a b", "a\tb", "a/b", "a+b", "a\\b"})
        EXPECT_FALSE(boardNameProblem(QString::fromLatin1(bad)).isEmpty()) << bad;
}

}  // namespace

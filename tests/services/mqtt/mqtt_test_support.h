#pragma once
// A real MQTT broker for the tests (mosquitto, on a free loopback port, with a password and
// optionally TLS) and a subscriber to every topic that keeps what it received.

#include "tests/app/app_test_support.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

inline const char* const kMqttUser = "board";
inline const char* const kMqttPassword = "pa55-w0rd";

// A mosquitto broker on 127.0.0.1:port that wants kMqttUser's password.
class Broker {
public:
    // tls: the listener speaks TLS with a certificate for localhost signed by an authority of
    // the test's own (ca.pem in dir).
    Broker(const ScopedWorkDir& dir, quint16 port, bool tls = false) : port_(port)
    {
        const std::string passwords = dir.file("broker-passwords");
        QProcess::execute(
            QStringLiteral("mosquitto_passwd"),
            {"-c", "-b", QString::fromStdString(passwords), kMqttUser, kMqttPassword});
        ::chmod(passwords.c_str(), 0600);
        config_ = QString::fromStdString(dir.file("broker.conf"));
        QFile file(config_);
        file.open(QIODevice::WriteOnly);
        // As root the broker would drop to its own user, who cannot read the test's folder.
        file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous false\npassword_file %2\n"
                                  "persistence false\nuser root\n")
                       .arg(port)
                       .arg(QString::fromStdString(passwords))
                       .toUtf8());
        if (tls)
            file.write(QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                           .arg(QString::fromStdString(makeCertificates(dir)),
                                QString::fromStdString(dir.file("broker.pem")),
                                QString::fromStdString(dir.file("broker.key")))
                           .toUtf8());
    }

    // A certificate authority of the test's own and the broker's certificate, signed by it,
    // for the name localhost; the authority's certificate file.
    static std::string makeCertificates(const ScopedWorkDir& dir)
    {
        const auto run = [](const QStringList& arguments) {
            QProcess openssl;
            openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            openssl.start(QStringLiteral("openssl"), arguments);
            return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
        };
        const auto f = [&](const char* name) { return QString::fromStdString(dir.file(name)); };
        QFile ext(f("broker.ext"));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost\n");
        ext.close();
        EXPECT_TRUE(
            run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=Oculet test authority", "-keyout", f("ca.key"), "-out", f("ca.pem")}));
        EXPECT_TRUE(run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                         "-keyout", f("broker.key"), "-out", f("broker.csr")}));
        EXPECT_TRUE(run({"x509", "-req", "-in", f("broker.csr"), "-CA", f("ca.pem"), "-CAkey",
                         f("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", f("broker.ext"),
                         "-out", f("broker.pem")}));
        return dir.file("ca.pem");
    }
    ~Broker() { stop(); }

    bool start()
    {
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->setStandardOutputFile(QProcess::nullDevice());
        process_->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config_});
        if (!process_->waitForStarted(10000))
            return false;
        return waitUntil(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port_);
                return socket.waitForConnected(200);
            },
            10000);
    }

    // As a crash or a pulled cable would: no goodbye to the clients.
    void stop()
    {
        if (!process_)
            return;
        process_->kill();
        process_->waitForFinished(10000);
        process_.reset();
    }

private:
    quint16 port_;
    QString config_;
    std::unique_ptr<QProcess> process_;
};

// A subscriber to every topic, on the library's own thread, that keeps what it received.
class Watcher {
public:
    struct Message {
        QByteArray payload;
        bool retained;
        std::chrono::steady_clock::time_point at;
    };

    // authority: for a TLS broker, the certificate authority to trust; empty for plain MQTT.
    explicit Watcher(quint16 port, const std::string& authority = std::string())
    {
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(client_, kMqttUser, kMqttPassword);
        if (!authority.empty())
            mosquitto_tls_set(client_, authority.c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "#", 1);
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* watcher = static_cast<Watcher*>(self);
                std::lock_guard<std::mutex> lock(watcher->mutex_);
                watcher->messages_[m->topic].push_back(
                    {QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain,
                     std::chrono::steady_clock::now()});
            });
        mosquitto_connect(client_, authority.empty() ? "127.0.0.1" : "localhost", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Watcher()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    std::vector<Message> on(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_[topic];
    }
    // Waits for a message on topic for which accept holds; the first such one.
    bool waitFor(
        const std::string& topic, Message* found,
        const std::function<bool(const Message&)>& accept = [](const Message&) { return true; },
        int limitMs = 20000)
    {
        return waitUntil(
            [&] {
                for (const Message& m : on(topic))
                    if (accept(m)) {
                        *found = m;
                        return true;
                    }
                return false;
            },
            limitMs);
    }

private:
    mosquitto* client_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Message>> messages_;
};

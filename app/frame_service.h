#pragma once
// The frame service: every TCP client that connects gets the latest compressed frame, then
// the connection closes.
//
// The latest frame is held once, in a reference-counted QByteArray; each client keeps a
// reference to the frame it started with and an offset into it, and the bytes go from that one
// buffer straight into the kernel as the client's socket drains (a small send buffer per
// socket), so neither this process nor the kernel holds a copy of the frame per client.
// The sockets are plain descriptors watched by QSocketNotifiers on the GUI thread: Qt's socket
// classes give no say over the listening backlog, no errno for a failed accept, no send
// straight from a shared buffer (they copy into a write buffer of their own) and no abort
// with linger 0, and all four are needed here.

#include "services/rate_limited_line.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <list>
#include <memory>
#include <string>

class FrameService : public QObject {
    Q_OBJECT

public:
    // At most this many clients are served at once: each holds a descriptor and up to a send
    // buffer of kernel memory, so the cap bounds both whatever connects.
    static constexpr int kMaxClients = 256;

    struct Limits {
        quint16 port = 9999;       // 0: any free port (tests)
        QString address{};         // IPv4 or IPv6 address to bind; empty: every IPv4 address
        bool listen = true;        // false: no port at all (--no-frame-service)
        int drainLimitMs = 10000;  // a client not served in full by then is aborted
        int maxClients = kMaxClients;
        int listenRetryMs = 5000;     // after a failed listen
        int stallMs = 1000;           // a client this long without progress may give way at the
                                      // cap (less during a burst: kBurstStallMs)
        int reportIntervalMs = 5000;  // of the rate-limited fault lines
    };

    explicit FrameService(const Limits& limits, QObject* parent = nullptr);
    ~FrameService() override;

    // Makes frame the one new clients get; clients already being served finish their own.
    void publish(const QByteArray& frame);
    // The latest frame (shared, not copied); empty before the first.
    QByteArray latestFrame() const { return latest_; }

    bool isListening() const { return listenFd_ >= 0; }
    // The port listened on (the one chosen when Limits::port is 0); 0 when not listening.
    quint16 port() const { return boundPort_; }
    int clientCount() const { return static_cast<int>(clients_.size()); }
    // Clients taken on since the service began (the record's summary counts them).
    unsigned long long clientsServed() const { return clientsServed_; }
    // Why the service is not listening, for the status bar; empty while it listens or when
    // told not to (Limits::listen false). Until it
    // listens it tries again every Limits::listenRetryMs, and says so on standard error once
    // when it fails and once when it succeeds.
    QString listenFailure() const;

    // Accepts every connection waiting in the backlog and starts serving each.
    void acceptClients();

    // Whether each client gets its "TCP sending N bytes" line on standard output (the full
    // console record; on by default).
    void setSendLines(bool on) { sendLines_ = on; }

signals:
    // Connections are waiting in the backlog (the window answers with acceptClients()).
    void clientsWaiting();
    // A retry got the port after a failed first try (see listenFailure()).
    void listeningNow();

private:
    using Clock = std::chrono::steady_clock;
    struct Client;
    using ClientList = std::list<std::unique_ptr<Client>>;
    struct Client {
        int fd = -1;
        QByteArray frame;    // shares the buffer of the frame that was latest when the client came
        int offset = 0;      // bytes of it in the kernel already
        int sendBuffer = 0;  // as set at the start (smaller for a newcomer in a burst)
        bool reads = false;  // has taken more than a peer that never reads could
        Clock::time_point came;
        Clock::time_point progressed;
        std::unique_ptr<QSocketNotifier> writable;
        std::unique_ptr<QSocketNotifier> readable;
        ClientList::iterator self;
    };

    bool listenNow();
    void serve(int fd, bool burst);
    // Sends what the socket takes; false when the client is done or gone (and removed).
    bool pump(Client& client);
    void discardInput(Client& client);
    void finish(ClientList::iterator at, bool abort);
    // Connections in the backlog, waiting to be accepted.
    int connectionsWaiting() const;
    // Frees a place for a waiting connection: 0 when it did, else the milliseconds after
    // which to try again.
    int makeRoom();
    // Milliseconds until this client may give way at the cap (0 or less: it may now); early:
    // by the burst's rule.
    long long msUntilItMayGiveWay(const Client& client, bool early) const;
    // From now until the backlog is empty the burst's rule holds, judged from the first whole
    // window on.
    void startBurst();
    // Starts a new window of clients served whole when the current one is over.
    void rollTurnoverWindow();
    void dropExpired();
    void armDeadline();
    void pauseAccepting(int retryMs);

    Limits limits_;
    QByteArray latest_;
    int listenFd_ = -1;
    int listenError_ = 0;
    quint16 boundPort_ = 0;
    QSocketNotifier* listenNotifier_ = nullptr;
    QTimer listenRetry_;
    QTimer acceptRetry_;
    QTimer deadline_;
    ClientList clients_;  // in the order they came: the front has waited longest
    int peakSinceIdle_ = 0;
    unsigned long long clientsServed_ = 0;
    bool burst_ = false;  // many waited in the backlog at the cap, which is not yet empty
    Clock::time_point turnoverWindow_;  // clients served whole since then, and in the window before
    int servedThisWindow_ = 0;
    int servedLastWindow_ = 0;
    bool sendLines_ = true;
    RateLimitedLine capLine_;
    RateLimitedLine acceptLine_;

    friend class FrameServiceTestAccess;
};

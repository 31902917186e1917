#include "app/qt_messages.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler qtHandler = nullptr;
// Set and cleared on the main thread; Qt's own threads may log meanwhile.
std::atomic<bool> starting{false};
struct Held {
    QtMsgType type;
    QString category;
    QString message;
};
QList<Held> held;

// The offscreen platform's: it has no window system to pass size hints to, and it asks for a
// runtime folder that only its unused clipboard and sessions would take (Qt makes one).
bool isNoise(const QString& message)
{
    return message == QLatin1String("This plugin does not support propagateSizeHints()") ||
           message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

void forward(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qtHandler)
        qtHandler(type, context, message);
}

void programMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (isNoise(message))
        return;
    if (starting && type == QtFatalMsg) {
        // "no Qt platform plugin could be initialized" and a list of plugins: the first
        // complaint held says why.
        const QString why =
            held.isEmpty() ? message.section(QLatin1Char('\n'), 0, 0)
                           : held.first().category + QStringLiteral(": ") + held.first().message;
        std::fprintf(stderr,
                     "oculet: the window system does not start (%s); run headless with "
                     "--headless, or choose a platform with -platform\n",
                     why.simplified().toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(2);
    }
    if (starting && QByteArray(context.category).startsWith("qt.qpa")) {
        held.append({type, QString::fromLatin1(context.category), message});
        return;
    }
    forward(type, context, message);
}

}  // namespace

void installQtMessages()
{
    // QT_MESSAGE_PATTERN, when set, still wins.
    qSetMessagePattern(QStringLiteral("oculet: %{if-category}%{category}: %{endif}%{message}"));
    qtHandler = qInstallMessageHandler(programMessage);
}

void windowSystemStarting() { starting = true; }

void windowSystemStarted()
{
    starting = false;
    const QList<Held> messages = held;
    held.clear();
    for (const Held& m : messages) {
        const QByteArray category = m.category.toLatin1();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        forward(m.type, context, m.message);
    }
}

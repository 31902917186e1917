/*
 * Sets the codec's thread count by one of two routes that meet in chooseThreads: the handler of
 * --threads passes its value, and a check over the parsed command line passes null when the option
 * was not given. Both hand the choice to choose_codec_threads and return its complaint as text,
 * empty when there is none.
 */
#include "options/thread_options.h"

#include "options/codec_threads.h"

#include <string>

namespace {

// The thread count from the option's value (null when not given), OCULET_THREADS or the
// default; what is wrong with it, or an empty text.
QString chooseThreads(const QString* value, ThreadOptions& o)
{
    // Holds the bytes that constData() points into, so it has to live until the call is over. An
    // empty value still gives a non-null pointer, which keeps it apart from an option not given.
    const QByteArray text = value ? value->toLocal8Bit() : QByteArray();
    std::string why;
    if (!choose_codec_threads(value ? text.constData() : nullptr, &o.threads, &why))
        return QString::fromStdString(why);
    return QString();
}

}  // namespace

OptionList<ThreadOptions> threadOptionList()
{
    OptionList<ThreadOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("threads"),
                            QStringLiteral("Threads the frame codec splits each frame over; 1 "
                                           "codes on the window's thread alone. Default: the "
                                           "environment variable OCULET_THREADS, else the "
                                           "online cores, at most 8."),
                            QStringLiteral("N")),
         [](const QString& value, ThreadOptions& o) { return chooseThreads(&value, o); }},
    };
    // Leaves a count set by --threads alone; choosing again with null would put the fallback in
    // its place.
    list.checks.push_back([](const QCommandLineParser& parser, ThreadOptions& options) {
        if (parser.isSet(QStringLiteral("threads")))
            return QString();
        return chooseThreads(nullptr, options);
    });
    return list;
}

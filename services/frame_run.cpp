/*
 * Makes the random run numbers and turns runs and frame tags into text and back. Both parsers
 * check every character before converting, and write their result only once the whole text has
 * been accepted.
 */
#include "services/frame_run.h"

#include <random>

std::uint64_t newFrameRun()
{
    std::random_device source;
    std::uint64_t run = 0;
    // Each draw gives 32 bits, so two fill the run; a 0 is drawn again because it means "no run".
    while (run == 0)
        run = (std::uint64_t(source()) << 32) ^ std::uint64_t(source());
    return run;
}

QByteArray frameRunText(std::uint64_t run)
{
    // Padded to a fixed width: run 0x2a reads 000000000000002a.
    return QByteArray::number(qulonglong(run), 16).rightJustified(16, '0');
}

bool parseFrameRun(const QByteArray& text, std::uint64_t* run)
{
    if (text.isEmpty() || text.size() > 16)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    *run = text.toULongLong(nullptr, 16);
    return true;
}

QByteArray FrameTag::text(std::uint64_t run, std::uint64_t number)
{
    const QByteArray count = QByteArray::number(qulonglong(number));
    return run == 0 ? count : frameRunText(run) + '.' + count;
}

bool FrameTag::parse(const QByteArray& text, FrameTag* tag)
{
    // Splits at the first dot; a second one lands in the count and fails the digit check.
    const int dot = text.indexOf('.');
    const QByteArray count = dot < 0 ? text : text.mid(dot + 1);
    // Digits only: toULongLong would take a sign or spaces too.
    if (count.isEmpty() || count.size() > 20)
        return false;
    for (const char c : count)
        if (c < '0' || c > '9')
            return false;
    bool ok = false;
    FrameTag parsed;
    // Twenty digits can still overflow: 18446744073709551615 is taken, 18446744073709551616 clears
    // ok.
    parsed.number = count.toULongLong(&ok);
    if (!ok)
        return false;
    if (dot >= 0) {
        if (!parseFrameRun(text.left(dot), &parsed.run))
            return false;
        parsed.hasRun = true;
    }
    *tag = parsed;
    return true;
}

bool FrameTag::passedBy(std::uint64_t frameRun, std::uint64_t frameNumber) const
{
    // After a bare 412, frame 3 counts as newer; after 412 with a run, frame 3 of that run does
    // not.
    if (!hasRun)
        return frameNumber != number;
    return frameRun != run || frameNumber > number;
}

#include "options/seconds_option.h"

QString parseSecondsInRange(const QString& option, const QString& text, double shortest,
                            double longest, double* seconds)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    // Written so that NaN fails both comparisons.
    if (!ok || !(value >= shortest && value <= longest))
        return QStringLiteral("%1 takes seconds from %2 to %3, not '%4'")
            .arg(option)
            .arg(shortest)
            .arg(longest)
            .arg(text);
    *seconds = value;
    return QString();
}

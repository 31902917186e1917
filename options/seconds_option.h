#pragma once
// An option that takes a period in seconds within a range (--mqtt-interval, --h264-keyframe):
//
//   --OPTION takes seconds from SHORTEST to LONGEST, not 'TEXT'     anything else
//
// A number in the C locale, ends included; not a number, infinity and what lies outside are
// refused alike.

#include <QString>

// Sets *seconds and returns an empty text, or returns the line above; option is written with
// its dashes.
QString parseSecondsInRange(const QString& option, const QString& text, double shortest,
                            double longest, double* seconds);

/*
 * Describes --jpeg-quality for the option parser, with a handler that stores the number and
 * returns the complaint, or an empty text.
 */
#include "services/jpeg_options.h"

OptionList<JpegOptions> jpegOptionList()
{
    OptionList<JpegOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("jpeg-quality"),
                            QStringLiteral("Quality of the JPEG pictures made for clients "
                                           "(1 to 100; default 85)."),
                            QStringLiteral("Q")),
         [](const QString& value, JpegOptions& o) {
             bool ok = false;
             o.jpegQuality = value.toInt(&ok);
             // The value is stored before this test, so a refused 101 stays in the options;
             // callers have to heed the returned text.
             if (!ok || !isJpegQuality(o.jpegQuality))
                 return QStringLiteral("--jpeg-quality takes 1 to 100, not '%1'").arg(value);
             return QString();
         }},
    };
    return list;
}

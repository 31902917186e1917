#include "tools/oculet_frame/files.h"

#include "tools/oculet_frame/arguments.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString qPath(const std::string& path) { return QString::fromStdString(path); }

std::string text(const QString& s) { return s.toStdString(); }

QByteArray formatOf(const std::string& path)
{
    // Only the last ending counts and its case does not: "a.b.PNG" gives "png". A name without an
    // ending gives an empty array, which check_picture_format refuses.
    return QFileInfo(qPath(path)).suffix().toLower().toLatin1();
}

// Writes through a QSaveFile: a temporary in the target folder, renamed over the target when
// everything has been written; dropped otherwise.
template <typename Write>
void saveAtomically(const std::string& path, Write write)
{
    QSaveFile file(qPath(path));
    if (!file.open(QIODevice::WriteOnly))
        throw ToolError("cannot write " + path + ": " + text(file.errorString()));
    // When the callback reports failure, the throw destroys the QSaveFile uncommitted, and that
    // discards the temporary.
    const bool written = write(file);
    if (!written)
        throw ToolError("cannot write " + path + ": " + text(file.errorString()));
    // The commit can still fail after every write succeeded, since it flushes and renames. Success
    // may be reported only after it.
    if (!file.commit())
        throw ToolError("cannot write " + path + ": " + text(file.errorString()));
}

}  // namespace

Picture read_picture(const std::string& path)
{
    // Opening the file separately gives an unreadable path a different message from a file whose
    // content is no picture.
    QFile file(qPath(path));
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError("cannot read " + path + ": " + text(file.errorString()));
    QImageReader reader(&file);
    const QImage image = reader.read();
    if (image.isNull())
        throw ToolError(path + " is not a picture that can be read (PNG, JPEG or binary PPM): " +
                        text(reader.errorString()));
    // Whatever the file held, such as grey, palette or alpha, becomes three bytes per pixel, which
    // the copy below relies on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Picture picture;
    picture.width = rgb.width();
    picture.height = rgb.height();
    const size_t rowBytes = 3 * size_t(picture.width);
    picture.rgb.resize(rowBytes * size_t(picture.height));
    // QImage pads its rows to a multiple of four bytes, while Picture has no gaps. A row 5 pixels
    // wide holds 15 bytes of colour but takes 16 in the image, so one copy of the whole block
    // would shift every row after the first.
    for (int row = 0; row < picture.height; ++row)
        std::memcpy(picture.rgb.data() + rowBytes * row, rgb.constScanLine(row), rowBytes);
    return picture;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    QFile file(qPath(path));
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError("cannot read " + path + ": " + text(file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll returns what it got and has no failure value of its own, so a read that broke off
    // shows only in the file's error state.
    if (file.error() != QFileDevice::NoError)
        throw ToolError("cannot read " + path + ": " + text(file.errorString()));
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

void check_picture_format(const std::string& path)
{
    const QByteArray format = formatOf(path);
    // The list depends on the image plugins present at run time. Its names are in lower case, as
    // are those from formatOf.
    const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
    if (format.isEmpty() || !formats.contains(format)) {
        // Every ending the image plugins installed here write.
        std::string endings;
        for (const QByteArray& known : formats)
            endings += (endings.empty() ? "." : ", .") + known.toStdString();
        throw ToolError("cannot write " + path + ": no picture format for its ending (use one of " +
                        endings + ")");
    }
}

PendingPicture::PendingPicture(const std::string& path)
    : path_(path), file_(std::make_unique<QSaveFile>(qPath(path)))
{
    // The ending is checked before the open, so a bad one creates no temporary. Constructing the
    // QSaveFile above does not touch the disk yet.
    check_picture_format(path);
    if (!file_->open(QIODevice::WriteOnly))
        throw ToolError("cannot write " + path + ": " + text(file_->errorString()));
}

// Defined here because the header only declares QSaveFile, and unique_ptr needs the complete type
// to delete it. An uncommitted file is discarded at that point.
PendingPicture::~PendingPicture() = default;

void PendingPicture::write(const unsigned char* rgb, int width, int height)
{
    // The image refers to the caller's pixels without copying them, so they must stay valid until
    // the write is done. The stride is given because QImage would otherwise expect rows padded to
    // four bytes.
    const QImage image(rgb, width, height, 3 * width, QImage::Format_RGB888);
    // The writer gets a device and not a file name, so the format has to be named explicitly.
    QImageWriter writer(file_.get(), formatOf(path_));
    if (!writer.write(image))
        throw ToolError("cannot write " + path_ + ": " + text(writer.errorString()));
    // The commit closes the file, so one PendingPicture serves for a single write().
    if (!file_->commit())
        throw ToolError("cannot write " + path_ + ": " + text(file_->errorString()));
}

void write_picture(const std::string& path, const unsigned char* rgb, int width, int height)
{
    PendingPicture(path).write(rgb, width, height);
}

void write_file(const std::string& path, const unsigned char* bytes, size_t count)
{
    saveAtomically(path, [&](QSaveFile& file) {
        // A short write counts as a failure just like -1, so a truncated file is never committed.
        return file.write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(count)) ==
               static_cast<qint64>(count);
    });
}

void report_written(const std::string& path, const std::string& what)
{
    std::cout << path << ": " << what << std::endl;
}

std::string picture_description(const std::string& path, int width, int height)
{
    QByteArray format = formatOf(path).toUpper();
    if (format == "JPG")
        format = "JPEG";
    else if (format == "TIF")
        format = "TIFF";
    return format.toStdString() + " picture, " + std::to_string(width) + "x" +
           std::to_string(height);
}

std::string frame_description(size_t count)
{
    return "compressed frame, " + std::to_string(count) + " bytes";
}

std::string replace_ending(const std::string& path, const std::string& ending)
{
    // A dot counts only inside the last path component. In "a.b/frame" it lies before the name, so
    // ".png" is appended; ".kwf2" also keeps its name and becomes ".kwf2.png".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A leading dot starts a hidden name, not an ending.
    if (dot == std::string::npos || dot <= nameStart)
        return path + ending;
    return path.substr(0, dot) + ending;
}

TemporaryBeside::TemporaryBeside(const std::string& target) : target_(target)
{
    const QFileInfo info(qPath(target));
    // A rename cannot put a file over a folder. Testing now reports this before the work and not
    // at commit().
    if (info.isDir())
        throw ToolError("cannot write " + target + ": it is a folder");
    // The temporary shares the target's folder because rename() does not work across file systems.
    // For "out/a.png" it is named ".a.png." and six characters chosen by mkstemp.
    std::string pattern = text(info.absolutePath()) + "/." + text(info.fileName()) + ".XXXXXX";
    // mkstemp writes the chosen characters into its argument, so it needs a writable, terminated
    // buffer, from which path_ is taken afterwards.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw ToolError("cannot write " + target + ": " + std::strerror(errno));
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the call above clears it and this one puts it
    // back. With a mask of 022 the file gets mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    path_ = name.data();
}

TemporaryBeside::~TemporaryBeside()
{
    // After a successful commit the temporary name no longer belongs to this object, so it must
    // not be removed.
    if (!committed_)
        std::remove(path_.c_str());
}

void TemporaryBeside::write(const unsigned char* bytes, size_t count)
{
    FILE* const file = std::fopen(path_.c_str(), "wb");
    if (!file)
        throw ToolError("cannot write " + target_ + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes, 1, count, file) == count;
    // fclose may change errno, so the cause of a failed fwrite is kept before the close.
    const int writeError = errno;
    // A full disk may show only when the buffered bytes are handed over at the close.
    if (std::fclose(file) != 0 || !written)
        throw ToolError("cannot write " + target_ + ": " +
                        std::strerror(written ? errno : writeError));
}

void TemporaryBeside::commit()
{
    if (std::rename(path_.c_str(), target_.c_str()) != 0)
        throw ToolError("cannot write " + target_ + ": " + std::strerror(errno));
    // Set only after the rename worked. If it failed, the destructor still removes the temporary.
    committed_ = true;
}

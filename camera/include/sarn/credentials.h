#pragma once
// Camera URIs carry passwords (rtsp://user:secret@host/stream). Every text the SDK shows -
// error descriptions, node descriptions, the lines it prints - has the user-information part
// of each URI replaced by "***"; the camera itself opens with the real one. A program that
// shows a source text of its own passes it through hideCredentials first.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Sarn {

// `text` with the user information of every URI in it replaced by "***": what lies between
// "://" and the last '@' of the URI's authority (before the first '/', '?' or '#'), or, when
// the authority holds no '@', before the last '@' of the URI (a password may hold an
// unescaped '/'). A URI runs to the next white space, quote or end of the text, so one inside
// a GStreamer description (location=rtsp://u:p@host/x ! ...) is found as well. For example
// "rtsp://viewer:PASSWORD@10.0.0.2/stream" becomes "rtsp://***@10.0.0.2/stream".
std::string hideCredentials(const std::string& text);

// Where hideCredentials finds user information in text: for each URI that has some, the
// offsets of its first character and of the '@' that ends it. For those who hide it in place
// (a process's own arguments, which every local user can read).
std::vector<std::pair<std::size_t, std::size_t>> credentialSpans(const std::string& text);

}  // namespace Sarn

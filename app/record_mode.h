#pragma once

// How much of the per-frame console record the window prints (--record).
enum class RecordMode {
    Full,     // every line, as without options
    Frames,   // only the "width: ..., height: ..." line of each frame
    Off,      // nothing per frame
    Summary,  // one line per 10 s: frames shown, their rate, frames refused, clients
};

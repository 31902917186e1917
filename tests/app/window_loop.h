#pragma once
// Runs the window's acquisition loop from a test: a poller acts from inside the loop's event
// processing once the captured console record has logged enough frames.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"

#include <QAction>

// The frame lines ("width: ...") of a captured console record.
inline int framesLoggedIn(const ConsoleCapture& out) { return countOf(out.text(), "width: "); }

// Starts the loop and triggers Stop once `frames` more frames have been logged. Returns when
// the loop has ended: true when they came within the poller's limit.
inline bool runFramesThenStop(Oculet& window, const ConsoleCapture& out, int frames)
{
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    const int before = framesLoggedIn(out);
    Poller stopper([&] {
        if (framesLoggedIn(out) < before + frames)
            return false;
        ui.action_Stop->trigger();
        return true;
    });
    ui.action_Start->trigger();  // returns when the loop has ended
    return !stopper.timedOut() && framesLoggedIn(out) >= before + frames;
}

// Starts the loop and closes the window from inside it, without a Stop, once two frames have
// been logged. Returns when the loop has ended: true when the close came within the limit.
inline bool closeWindowWhileGrabbing(Oculet& window, const ConsoleCapture& out)
{
    Poller closer([&] {
        if (framesLoggedIn(out) < 2)
            return false;
        window.close();
        return true;
    });
    OculetTestAccess::ui(window).action_Start->trigger();
    return !closer.timedOut();
}

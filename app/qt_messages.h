#pragma once
// Qt's own messages as the program's lines: each with the "oculet: " prefix, without two
// notices that tell a user of this program nothing, and a window system that cannot start
// said in one line with what to do (exit status 2) instead of Qt's abort.

// Installs the handler; call first in main.
void installQtMessages();

// Brackets the window system's start (the application object's construction): the platform
// plugin's complaints are held meanwhile, and dropped for the one line if it fails.
void windowSystemStarting();
void windowSystemStarted();

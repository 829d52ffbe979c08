#pragma once

// Called by main last, once the program has shut down in order: the window closed, every
// worker joined, every file closed. On Windows it ends the process at once, without the
// libraries' exit-time teardown: there the thread library's key deletion, run from the C++
// runtime's static destructors after the other threads were stopped, can wait for ever on a
// lock a stopped thread held, and the installer would stay a hidden process. Elsewhere it
// returns status for main to return.
int endProcess(int status);

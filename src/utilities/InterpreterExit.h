#pragma once

// A thread that reaches for the interpreter lock while the interpreter is
// being finalized must not take it up again: the interpreter would end the
// thread by unwinding it through frames that cannot be unwound, which
// aborts the process. Such a thread (a daemon thread still inside the
// module) waits here, holding nothing, until the process exits.
[[noreturn]] void rtsParkUntilExit();
bool rtsInterpreterFinalizing();

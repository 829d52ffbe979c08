// Qt's regular expressions run without the JIT in every program of ours on Windows, set
// before main and before Qt compiles a pattern. The JIT keeps a per-thread stack in a
// thread_local of Qt Core's, which the mingw runtime destroys at a thread's exit after it
// has freed that thread's storage: the destructor then frees whatever the memory has become
// by then, and the heap breaks somewhere else later. Any thread that matched a pattern
// (ours, or Qt's own name filters) does it as it ends.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool jitOff = _putenv_s("QT_ENABLE_REGEXP_JIT", "0") == 0;

} // namespace

// Thread states kept for the life of I/O threads.
#include "bridge/interpreter_lock.h"

#include <unistd.h>

#include "bridge/interpreter_gate.h"
#include "bridge/thread_end.h"

namespace vorrel {
namespace {

// One per I/O thread that ever needed the interpreter: its thread state, registered with the
// interpreter and parked (not holding the lock) between uses.
struct KeptThreadState {
    bool kept = false;
    PyGILState_STATE outer{};
    PyThreadState* parked = nullptr;

    void keep() {
        outer = PyGILState_Ensure();  // makes and registers this thread's state
        parked = PyEval_SaveThread();
        kept = true;
    }

    ~KeptThreadState() {
        if (!kept)
            return;
        // At interpreter exit the state is left to the interpreter's own teardown.
        interpreter_gate::Pass pass;
        if (!pass)
            return;
        PyEval_RestoreThread(parked);
        PyGILState_Release(outer);
    }
};

thread_local KeptThreadState kept_state;

}  // namespace

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

void park_for_good() noexcept {
    for (;;)
        pause();
}

InterpreterLock::InterpreterLock() {
    // Threads the interpreter knows (loop threads) already have a state: use it as it is.
    if (!kept_state.kept && PyGILState_GetThisThreadState() == nullptr)
        kept_state.keep();
    state_ = PyGILState_Ensure();
}

InterpreterLock::~InterpreterLock() { PyGILState_Release(state_); }

InterpreterUnlocked::InterpreterUnlocked() noexcept
    // Once the exit hook has drained the gate the lock is kept: I/O threads no longer need it, and
    // a thread taking it back during finalisation would be ended by the interpreter in native frames.
    : saved_(interpreter_gate::begin_unlocked_wait() ? PyEval_SaveThread() : nullptr) {}

InterpreterUnlocked::~InterpreterUnlocked() {
    if (!saved_)
        return;
    // The exit hook waits a few seconds for waits like this one to end. One that outlasts it
    // parks the thread for good: the process is exiting, and the interpreter would end a thread
    // that asks for the lock now by unwinding it through frames that must not throw.
    if (!interpreter_gate::may_take_lock_back())
        park_for_good();
    PyEval_RestoreThread(saved_);
    interpreter_gate::end_unlocked_wait();
}
}  // namespace vorrel

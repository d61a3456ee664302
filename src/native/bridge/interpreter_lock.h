// Taking the interpreter lock from threads the interpreter did not create.
#pragma once

#include <Python.h>

namespace vorrel {

/// Holds the interpreter lock for its lifetime, from any thread. An I/O thread gets one thread
/// state the first time and keeps it until it exits, instead of having one made and destroyed
/// on every acquisition. Only use it after passing the interpreter gate.
class InterpreterLock {
public:
    InterpreterLock();
    ~InterpreterLock();
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};

/// Releases the interpreter lock for its lifetime, around waits for other threads. If the exit
/// hook gave up waiting for it (a daemon thread closing a file at exit), the lock is not taken
/// back: the thread parks for good rather than being ended by the interpreter in the middle of
/// native frames. Nothing is released once the exit hook has drained the gate.
class InterpreterUnlocked {
public:
    InterpreterUnlocked() noexcept;
    ~InterpreterUnlocked();
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace vorrel

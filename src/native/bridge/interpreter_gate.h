// The gate I/O threads pass before they take the interpreter lock; closed for good at interpreter exit.
#pragma once

namespace vorrel::interpreter_gate {

/// Called on an I/O thread before it asks for the interpreter lock. False once the interpreter is
/// exiting: the caller must then not touch any interpreter object. Every true result needs a leave().
bool enter() noexcept;
void leave() noexcept;

/// True once the interpreter is exiting: results are no longer delivered to any loop, and waits
/// in the module end early.
bool is_closed() noexcept;

/// An interpreter thread about to release the interpreter lock for a wait in the module. False
/// once the exit hook has stopped waiting for such waits: the thread must then keep the lock (I/O
/// threads no longer need it). Every true result needs an end_unlocked_wait().
bool begin_unlocked_wait() noexcept;
/// Before taking the interpreter lock back at the end of such a wait. False when the exit hook
/// has stopped waiting for this thread: finalisation may have begun, and a thread taking the lock
/// then is ended by the interpreter in the middle of native frames, so it must never try.
bool may_take_lock_back() noexcept;
/// After the lock has been taken back (may_take_lock_back() was true).
void end_unlocked_wait() noexcept;

/// Called once at interpreter exit, with the interpreter lock held: closes the gate, then waits
/// (without the interpreter lock) until every I/O thread inside has left and, for a while,
/// until interpreter threads waiting in the module have taken the lock back. Those that have
/// not by then never take it again.
void close_and_drain();

/// RAII pass through the gate.
class Pass {
public:
    Pass() noexcept : admitted_(enter()) {}
    ~Pass() { if (admitted_) leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

}  // namespace vorrel::interpreter_gate

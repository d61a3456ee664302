// Interpreter threads that the interpreter ends at exit while native frames are on their stack.
#pragma once

#include <exception>

namespace vorrel {

/// True once the interpreter has begun finalising; any thread, with or without the interpreter lock.
bool interpreter_finalizing() noexcept;

/// The calling thread sleeps until the process ends. Touches no interpreter object.
[[noreturn]] void park_for_good() noexcept;

/// Inside a catch (...): whether what is caught is not a C++ exception but the unwinding that ends
/// the thread (abi::__forced_unwind), which must go on untouched. Asked this way because the
/// runtime gives no object to bind to an abi::__forced_unwind handler's reference.
inline bool thread_being_ended() noexcept { return !std::current_exception(); }

/// Runs `step`, which may run interpreter code (a call, or releasing an object that may be the last
/// reference). A thread that asks for the interpreter lock once the interpreter finalises is
/// ended by it (Python 3.11 to 3.13: pthread_exit, unwinding the stack as abi::__forced_unwind).
/// Native frames must not be unwound that way: their destructors would release Python objects
/// without the lock, and the binding layer's catch-all cannot let the unwind through. So the
/// thread parks here for good, as later interpreters park such threads themselves; the process is
/// exiting. Any other unwinding passes.
template <class Step>
decltype(auto) park_if_ended(Step&& step) {
    try {
        return step();
    } catch (...) {
        if (thread_being_ended() && interpreter_finalizing())
            park_for_good();
        throw;
    }
}

}  // namespace vorrel

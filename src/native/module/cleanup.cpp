// Release of the shared native resources.
#include "module/cleanup.h"

#include "bridge/loop_context.h"
#include "bridge/interpreter_gate.h"
#include "uring/uring_instance.h"

namespace vorrel {

void native_cleanup() { LoopContext::stop_rings(); }

void at_interpreter_exit() {
    // First: a ring stopping now (joined by a thread the gate waits for) cancels at once.
    end_ring_stop_grace();
    interpreter_gate::close_and_drain();
    native_cleanup();
}

}  // namespace vorrel

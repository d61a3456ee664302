// Release of the shared native resources.
#include "module/cleanup.h"

#include "bridge/interpreter_gate.h"
#include "backend/uring_registry.h"

namespace vorrel {

void native_cleanup() { UringRegistry::instance().shutdown_all(); }

void at_interpreter_exit() {
    interpreter_gate::close_and_drain();
    native_cleanup();
}

}  // namespace vorrel

// cleanup() and the interpreter-exit hook.
#pragma once

namespace vorrel {

/// Stops every ring's completion thread and releases the loops they hold. Idempotent.
void native_cleanup();

/// Run once at interpreter exit: keeps I/O threads away from the interpreter from now on,
/// then does what cleanup() does.
void at_interpreter_exit();

}  // namespace vorrel

// The lock order of the whole engine, the one place it is written down. Every layer's mutexes
// are named here, so that a layer can follow an edge into the layers above it.
//
// The interpreter lock (GIL)
//   No interpreter code runs under a native mutex: no call, no attribute lookup, no release of an
//   object that may be the last reference. Values are looked up before locking, published under
//   the lock, and what they replace is released after unlocking.
//   The interpreter lock is taken before native mutexes, with one exception: a thread reaping a
//   ring holds the ring's cq_mutex_ while the completions it hands over run, and a completion
//   that starts a new batch for a loop that is not watching an eventfd takes the interpreter lock
//   there (LoopDispatcher::post_completion, to call call_soon_threadsafe). Hence:
//     - a thread holding the interpreter lock never waits for cq_mutex_: it only try-locks it
//       (UringInstance::reap_ready, also from the loop's reader of the ring's eventfd), and wakes
//       the completion thread when it is taken; the completion of its own submission is handed
//       back to it (HandedBack) and resolved only after cq_mutex_ is released
//       (LoopDispatcher::complete_here);
//     - a thread holding the interpreter lock never waits for a completion thread (stopping a
//       ring, closing a file that waits for its operations) without releasing it first
//       (InterpreterUnlocked);
//     - the completion thread holds nothing but cq_mutex_ when it asks for the interpreter lock.
//
// Native mutexes, outermost first. A mutex not listed as taking another is taken alone.
//   uring/    UringInstance::cq_mutex_ (the reaper) -> whatever a completion takes:
//               position_mutex, write_order_mutex_, ordered_mutex_, run_mutex_ (backend), a
//               dispatcher's mutex_, the buffer pool's mutex_, LoopContext::ring_mutex_ (the next ordered
//               operation or a waiting flush is submitted from the completion), sq_mutex_,
//               slots_mutex_ (a filesystem request gives its file slot back), and, with the
//               interpreter lock, ContextRegistry::mutex (a drain scheduled or an op dropped
//               takes or gives back a reference on the loop's context)
//             UringInstance::cq_mutex_ -> sq_mutex_ (waiting and continued transfers)
//             UringInstance::start_mutex_ -> finished_mutex_ (a bounded wait for the thread)
//             UringInstance::sq_mutex_, slots_mutex_: taken alone
//   bridge/   ContextRegistry::mutex -> LoopContext::ring_mutex_ (cleanup takes the rings)
//             LoopContext::ring_mutex_ -> UringInstance::sq_mutex_ (a submission that the ring
//               cannot be replaced under)
//             LoopDispatcher::mutex_, BufferPool::mutex_ (-> the configuration's shared lock)
//   backend/  IOBackendBase::bind_mutex, position_mutex, write_order_mutex_: taken alone
//             IOUringBackend::ordered_mutex_, run_mutex_: taken alone (a closing file waits on
//               run_mutex_ for a worker's write system calls, which take no lock and not the
//               interpreter lock, so the closer may hold it)
//             ThreadIOBackend::start_mutex_ -> queue_mutex_, and -> the worker reservoir's mutex
//             the worker reservoir's mutex -> the configuration's shared lock (io_worker_limit)
//   core/     the configuration's shared lock: innermost
#pragma once

// The end of a thread's cached state (free event records, a digest context), inside the library
// only. It runs from a thread-specific key's destructor: after the thread's C++ thread-locals are
// destroyed, which may still use the state, and never for a thread that calls exit(), whose exit
// handlers (the module manager's unload, a module's stop) may still use it. A thread_local with
// a destructor would be gone before the exit handlers run, and they would use it afterwards.
#pragma once

#include <pthread.h>

class ThreadEnd {
public:
    // One per kind of state, never destroyed (keys are few and are not given back).
    explicit ThreadEnd(void (*end)(void *state)) : ok_(pthread_key_create(&key_, end) == 0) {}

    // end(state) runs on the calling thread when it ends; false when that cannot be arranged,
    // and the thread then keeps no state.
    bool Arm(void *state) { return ok_ && pthread_setspecific(key_, state) == 0; }

private:
    pthread_key_t key_;
    bool ok_;
};

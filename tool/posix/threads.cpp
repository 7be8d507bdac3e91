// Threads and the clock on POSIX systems: pthreads, and CLOCK_MONOTONIC.
#include "../platform.h"

#include "blowfish.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// A thread's body and argument, for the start routine pthreads calls.
struct Thread {
    pthread_t id;
    void (*body)(void *);
    void *argument;
};

struct Lock {
    pthread_mutex_t mutex;
};

struct Condition {
    pthread_cond_t cond;
};

namespace {

// Zeroed before it is freed, as every block the kit releases is: these hold
// no secret, but then no seam has to tell them apart from those that do.
void release(void *block, size_t size)
{
    bf_wipe(block, size);
    free(block);
}

void *thread_main(void *thread)
{
    Thread *t = static_cast<Thread *>(thread);
    t->body(t->argument);
    return NULL;
}

}  // namespace

unsigned processor_count()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

// The new thread inherits the signal mask of the one that starts it: the
// signals are blocked around pthread_create, so a signal sent to the process
// is handled on the run's own thread. Left open: SIGTTIN and SIGTTOU, which
// the tool never handles, so that a thread reading (or writing) a terminal in
// a background job stops the job as the run's own thread would, where a
// blocked one would make the terminal fail the read; and the signals of a
// fault, which the thread that faults must take to restore the terminal and
// clear the progress line before the process ends.
Thread *thread_start(void (*body)(void *), void *argument)
{
    Thread *t = static_cast<Thread *>(malloc(sizeof *t));
    if (t == NULL)
        return NULL;
    t->body = body;
    t->argument = argument;
    sigset_t all, previous;
    sigfillset(&all);
    static const int kOpen[] = {SIGTTIN, SIGTTOU, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    for (size_t i = 0; i < sizeof kOpen / sizeof kOpen[0]; ++i)
        sigdelset(&all, kOpen[i]);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = pthread_create(&t->id, NULL, thread_main, t);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (error != 0) {
        release(t, sizeof *t);
        return NULL;
    }
    return t;
}

void thread_join(Thread *thread)
{
    pthread_join(thread->id, NULL);
    release(thread, sizeof *thread);
}

// The body reads nothing of the record once it has begun, so it is released
// here; the C library's exit takes no lock of a stream that the thread holds.
void thread_leave(Thread *thread)
{
    pthread_detach(thread->id);
    release(thread, sizeof *thread);
}

Lock *lock_create()
{
    Lock *lock = static_cast<Lock *>(malloc(sizeof *lock));
    if (lock != NULL && pthread_mutex_init(&lock->mutex, NULL) != 0) {
        release(lock, sizeof *lock);
        lock = NULL;
    }
    return lock;
}

void lock_destroy(Lock *lock)
{
    pthread_mutex_destroy(&lock->mutex);
    release(lock, sizeof *lock);
}

void lock_take(Lock *lock) { pthread_mutex_lock(&lock->mutex); }

void lock_give(Lock *lock) { pthread_mutex_unlock(&lock->mutex); }

Condition *condition_create()
{
    Condition *c = static_cast<Condition *>(malloc(sizeof *c));
    if (c != NULL && pthread_cond_init(&c->cond, NULL) != 0) {
        release(c, sizeof *c);
        c = NULL;
    }
    return c;
}

void condition_destroy(Condition *condition)
{
    pthread_cond_destroy(&condition->cond);
    release(condition, sizeof *condition);
}

void condition_wait(Condition *condition, Lock *lock) { pthread_cond_wait(&condition->cond, &lock->mutex); }

void condition_wake_one(Condition *condition) { pthread_cond_signal(&condition->cond); }

void condition_wake_all(Condition *condition) { pthread_cond_broadcast(&condition->cond); }

double clock_now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

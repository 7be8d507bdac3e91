// Threads and the clock on Windows: CreateThread, slim reader/writer locks
// and condition variables, the performance counter.
#include "win32.h"

#include "blowfish.h"

#include <stdlib.h>
#include <windows.h>

struct Thread {
    HANDLE handle;
    void (*body)(void *);
    void *argument;
};

struct Lock {
    SRWLOCK srw;
};

struct Condition {
    CONDITION_VARIABLE cv;
};

namespace {

// A thread left in a read (thread_leave), which the C runtime's exit would
// wait for: wmain ends the process itself then.
bool g_thread_left = false;

// Zeroed before it is freed, as every block the kit releases is: these hold
// no secret, but then no seam has to tell them apart from those that do.
void release(void *block, size_t size)
{
    bf_wipe(block, size);
    free(block);
}

DWORD WINAPI thread_main(void *thread)
{
    Thread *t = static_cast<Thread *>(thread);
    t->body(t->argument);
    return 0;
}

}  // namespace

bool thread_was_left() { return g_thread_left; }

// The processors in the process's affinity mask, which are the active ones of
// its processor group unless a caller (start /affinity) narrowed it.
unsigned processor_count()
{
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++n;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n > 0 ? n : 1;
}

// The worker threads call nothing of the C runtime that keeps per-thread
// state, so CreateThread serves, and the program imports no other DLL.
Thread *thread_start(void (*body)(void *), void *argument)
{
    Thread *t = static_cast<Thread *>(malloc(sizeof *t));
    if (t == NULL)
        return NULL;
    t->body = body;
    t->argument = argument;
    t->handle = CreateThread(NULL, 0, thread_main, t, 0, NULL);
    if (t->handle == NULL) {
        release(t, sizeof *t);
        return NULL;
    }
    return t;
}

void thread_join(Thread *thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    release(thread, sizeof *thread);
}

// msvcrt's exit flushes every stream under its lock, which a read holds while
// it waits, and Wine cannot cancel a read of a Unix pipe (CancelSynchronousIo
// finds no I/O to cancel): so no read is cancelled, and wmain ends the process
// without that exit.
void thread_leave(Thread *thread)
{
    g_thread_left = true;
    CloseHandle(thread->handle);
    release(thread, sizeof *thread);
}

Lock *lock_create()
{
    Lock *lock = static_cast<Lock *>(malloc(sizeof *lock));
    if (lock != NULL)
        InitializeSRWLock(&lock->srw);
    return lock;
}

void lock_destroy(Lock *lock) { release(lock, sizeof *lock); }

void lock_take(Lock *lock) { AcquireSRWLockExclusive(&lock->srw); }

void lock_give(Lock *lock) { ReleaseSRWLockExclusive(&lock->srw); }

Condition *condition_create()
{
    Condition *c = static_cast<Condition *>(malloc(sizeof *c));
    if (c != NULL)
        InitializeConditionVariable(&c->cv);
    return c;
}

void condition_destroy(Condition *condition) { release(condition, sizeof *condition); }

void condition_wait(Condition *condition, Lock *lock)
{
    SleepConditionVariableSRW(&condition->cv, &lock->srw, INFINITE, 0);
}

void condition_wake_one(Condition *condition) { WakeConditionVariable(&condition->cv); }

void condition_wake_all(Condition *condition) { WakeAllConditionVariable(&condition->cv); }

double clock_now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

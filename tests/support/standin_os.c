/* Stands in, from outside the module, for what the host cannot give the way
 * the board does: a short pause in place of the workers' 2000-second sleep,
 * and thread creation that the system refuses. Loaded with LD_PRELOAD (or
 * linked into a test program ahead of the C library).
 *
 *   RTS_STANDIN_PAUSE_US   length of every sleep() in microseconds; unset or
 *                          negative: the real sleep().
 *   standin_set_pause_us() changes it at run time (from ctypes, say).
 *   standin_cut_sleeps_short(n) makes the next n sleep() calls end at once,
 *                          as a signal ends a sleep one second into it: each
 *                          answers the seconds it asked for less one, and
 *                          records the seconds asked.
 *   standin_cut_short_sleeps() how many sleep() calls were cut short so far
 *                          (since the last standin_cut_sleeps_short()).
 *   standin_cut_short_seconds(k) the seconds that the kth of them (from 0)
 *                          asked for, of the first 64; 0 before it ended.
 *   standin_refuse_threads(n) makes the next n pthread_create() calls fail
 *                          with EAGAIN, as at the system's thread limit.
 *   standin_delay_threads_us(us) makes every pthread_create() take that
 *                          much longer, as on a loaded board.
 *   standin_delay_thread_starts_us(us) makes every new thread wait that long
 *                          before it runs its start routine, as a thread
 *                          that a loaded board schedules late.
 *   standin_fail_new(n)    makes the next n operator new calls throw
 *                          std::bad_alloc.
 *   standin_fail_new_here(n) makes the nth operator new call of the calling
 *                          thread from now on throw std::bad_alloc, once
 *                          (0: none); other threads allocate as usual.
 *   standin_new_calls_here() how many operator new calls the calling thread
 *                          made: what one call of the module allocates.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define PAUSE_UNREAD (-2L)

static atomic_long pauseUs = PAUSE_UNREAD;
static atomic_int refusals;
static atomic_long createDelayUs;
static atomic_long startDelayUs;
static atomic_long sleepCalls;

static long currentPause(void)
{
    long us = atomic_load(&pauseUs);
    if (us == PAUSE_UNREAD) {
        const char* text = getenv("RTS_STANDIN_PAUSE_US");
        us = text ? strtol(text, NULL, 10) : -1L;
        long expected = PAUSE_UNREAD;
        if (!atomic_compare_exchange_strong(&pauseUs, &expected, us))
            us = expected;
    }
    return us;
}

void standin_set_pause_us(long us) { atomic_store(&pauseUs, us); }
void standin_refuse_threads(int count) { atomic_store(&refusals, count); }
void standin_delay_threads_us(long us) { atomic_store(&createDelayUs, us); }
void standin_delay_thread_starts_us(long us) { atomic_store(&startDelayUs, us); }
long standin_sleep_calls(void) { return atomic_load(&sleepCalls); }

#define CUT_SHORT_RECORDED 64
static atomic_long cutShortLeft;
static atomic_long cutShortStarted;
static atomic_long cutShortEnded;
static atomic_uint cutShortAsked[CUT_SHORT_RECORDED];

void standin_cut_sleeps_short(long count)
{
    atomic_store(&cutShortLeft, 0);
    for (int k = 0; k < CUT_SHORT_RECORDED; ++k)
        atomic_store(&cutShortAsked[k], 0);
    atomic_store(&cutShortStarted, 0);
    atomic_store(&cutShortEnded, 0);
    atomic_store(&cutShortLeft, count);
}
long standin_cut_short_sleeps(void) { return atomic_load(&cutShortEnded); }
unsigned int standin_cut_short_seconds(long k)
{
    return k >= 0 && k < CUT_SHORT_RECORDED ? atomic_load(&cutShortAsked[k]) : 0;
}

/* Whether this call is one to cut short; records what it asked for. */
static int cutShort(unsigned int seconds)
{
    long left = atomic_load(&cutShortLeft);
    while (left > 0) {
        if (atomic_compare_exchange_weak(&cutShortLeft, &left, left - 1)) {
            long k = atomic_fetch_add(&cutShortStarted, 1);
            if (k < CUT_SHORT_RECORDED)
                atomic_store(&cutShortAsked[k], seconds);
            atomic_fetch_add(&cutShortEnded, 1);
            return 1;
        }
    }
    return 0;
}

unsigned int sleep(unsigned int seconds)
{
    atomic_fetch_add(&sleepCalls, 1);
    if (cutShort(seconds)) {
        pthread_testcancel(); /* a cancellation point, as sleep() is */
        return seconds > 0 ? seconds - 1 : 0;
    }
    long us = currentPause();
    if (us < 0) {
        static unsigned int (*realSleep)(unsigned int);
        if (!realSleep)
            *(void**)&realSleep = dlsym(RTLD_NEXT, "sleep");
        return realSleep(seconds);
    }
    struct timespec pause = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&pause, NULL); /* a cancellation point, as sleep() is */
    return 0;
}

static void waitUs(long us)
{
    struct timespec pause = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&pause, NULL);
}

struct LateStart {
    void* (*start)(void*);
    void* arg;
    long delayUs;
};

/* The record is never freed: a free here would make this thread's malloc
 * arena before its start routine runs, which then meets memory as a thread
 * that starts late on a board would not. */
static void* startLate(void* late)
{
    const struct LateStart* given = late;
    waitUs(given->delayUs);
    return given->start(given->arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg)
{
    static int (*realCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    int left = atomic_load(&refusals);
    while (left > 0) {
        if (atomic_compare_exchange_weak(&refusals, &left, left - 1))
            return EAGAIN;
    }
    long delay = atomic_load(&createDelayUs);
    if (delay > 0)
        waitUs(delay);
    if (!realCreate)
        *(void**)&realCreate = dlsym(RTLD_NEXT, "pthread_create");
    long startDelay = atomic_load(&startDelayUs);
    if (startDelay <= 0)
        return realCreate(thread, attr, start, arg);
    struct LateStart* late = malloc(sizeof *late);
    if (!late)
        return EAGAIN;
    *late = (struct LateStart){start, arg, startDelay};
    int created = realCreate(thread, attr, startLate, late);
    if (created != 0)
        free(late);
    return created;
}

/* The next n calls of C++'s operator new fail with std::bad_alloc, as when
 * memory is exhausted: the real one is asked for more than it can give. */
static atomic_int newFailures;
void standin_fail_new(int count) { atomic_store(&newFailures, count); }

/* Initial-exec: operator new must not allocate to find them. The library is
 * loaded at start-up, never opened later. */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static THREAD_LOCAL long newCallsHere;
static THREAD_LOCAL long failingNewHere; /* the number of the call to fail; 0: none */
void standin_fail_new_here(long nth) { failingNewHere = nth > 0 ? newCallsHere + nth : 0; }
long standin_new_calls_here(void) { return newCallsHere; }

/* operator new(size_t) under the C++ ABI's name for the target's size_t:
 * unsigned long on 64-bit Linux, unsigned int on 32-bit ARM. */
#if __SIZEOF_SIZE_T__ == 8
#define OPERATOR_NEW _Znwm
#define OPERATOR_NEW_NAME "_Znwm"
#else
#define OPERATOR_NEW _Znwj
#define OPERATOR_NEW_NAME "_Znwj"
#endif

void* OPERATOR_NEW(size_t size)
{
    static void* (*realNew)(size_t);
    if (!realNew) {
        /* The C++ library may be local to the module that loaded it, out of
         * RTLD_NEXT's reach. */
        void* cxx = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
        *(void**)&realNew = dlsym(cxx ? cxx : RTLD_NEXT, OPERATOR_NEW_NAME);
    }
    if (++newCallsHere == failingNewHere) {
        failingNewHere = 0;
        return realNew(SIZE_MAX);
    }
    int left = atomic_load(&newFailures);
    while (left > 0) {
        if (atomic_compare_exchange_weak(&newFailures, &left, left - 1))
            return realNew(SIZE_MAX);
    }
    return realNew(size);
}

/* Stands in, from outside the module, for what the host cannot give the way
 * the board does: a short pause in place of the workers' 2000-second sleep,
 * and thread creation that the system refuses. Loaded with LD_PRELOAD (or
 * linked into a test program ahead of the C library).
 *
 *   RTS_STANDIN_PAUSE_US   length of every sleep() in microseconds; unset or
 *                          negative: the real sleep().
 *   standin_set_pause_us() changes it at run time (from ctypes, say).
 *   standin_refuse_threads(n) makes the next n pthread_create() calls fail
 *                          with EAGAIN, as at the system's thread limit.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define PAUSE_UNREAD (-2L)

static atomic_long pauseUs = PAUSE_UNREAD;
static atomic_int refusals;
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
long standin_sleep_calls(void) { return atomic_load(&sleepCalls); }

unsigned int sleep(unsigned int seconds)
{
    atomic_fetch_add(&sleepCalls, 1);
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

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg)
{
    static int (*realCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    int left = atomic_load(&refusals);
    while (left > 0) {
        if (atomic_compare_exchange_weak(&refusals, &left, left - 1))
            return EAGAIN;
    }
    if (!realCreate)
        *(void**)&realCreate = dlsym(RTLD_NEXT, "pthread_create");
    return realCreate(thread, attr, start, arg);
}

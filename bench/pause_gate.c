/* A gate in place of the workers' pause, loaded with LD_PRELOAD ahead of the
 * stand-in library, so that a benchmark can let a worker run an exact number
 * of passes and read how long each of them took.
 *
 * A worker's pass ends where it calls sleep(). While the gate is open (the
 * default) sleep() goes on to the next definition (the stand-in's short pause
 * or the real one). While it is closed, every thread that calls sleep() gets
 * a slot, in the order they arrive, and waits there until the benchmark
 * grants its slot more passes. For each pass the gate records the time from
 * the previous sleep() returning to this one being called: one worker pass,
 * the pause left out.
 *
 * It also times how long a gated thread holds the first mutex that it locks
 * in a pass: for a worker that is its task's table lock, which a pass takes
 * before anything else. Mutex calls of other threads, and of any thread
 * while the gate is open, go straight on.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#define GATE_SLOTS 256

struct slot {
    pthread_t thread;
    int live;       /* 0 once the thread was cancelled in the gate */
    long permits;   /* passes still granted */
    long passes;    /* sleep() calls so far: passes completed */
    long lastReturn;
    long* passNs;   /* passNs[p - 1]: duration of pass p; -1 for the first */
    long* heldNs;   /* heldNs[p - 1]: time pass p held its first mutex */
    long capacity;
    pthread_mutex_t* passLock; /* the first mutex locked in this pass */
    long passHeld;
    long lockedAt;
    pthread_cond_t granted;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* The benchmark waits on `progress` for slot `watchSlot` to reach
 * `watchPasses`; workers signal it only then, so that a pass costs no wake-up. */
static pthread_cond_t progress = PTHREAD_COND_INITIALIZER;
static int watchSlot = -1;
static long watchPasses;
static int closed;
static struct slot slots[GATE_SLOTS];
static int used;
/* The slot of the calling thread while it runs gated passes. */
static __thread struct slot* ownSlot;

static int (*nextLock)(pthread_mutex_t*);
static int (*nextUnlock)(pthread_mutex_t*);

__attribute__((constructor)) static void findMutexCalls(void)
{
    *(void**)&nextLock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    *(void**)&nextUnlock = dlsym(RTLD_NEXT, "pthread_mutex_unlock");
}

static long nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

static struct slot* slotOf(pthread_t self)
{
    for (int i = 0; i < used; ++i)
        if (slots[i].live && pthread_equal(slots[i].thread, self))
            return &slots[i];
    if (used == GATE_SLOTS)
        return NULL;
    struct slot* s = &slots[used++];
    s->thread = self;
    s->live = 1;
    s->permits = 0;
    s->passes = 0;
    s->passNs = NULL;
    s->heldNs = NULL;
    s->capacity = 0;
    s->passLock = NULL;
    s->passHeld = 0;
    pthread_cond_init(&s->granted, NULL);
    return s;
}

static void record(struct slot* s, long ns)
{
    if (s->passes == s->capacity) {
        long capacity = s->capacity ? 2 * s->capacity : 4096;
        long* grown = realloc(s->passNs, (size_t)capacity * sizeof *grown);
        long* grownHeld = grown ? realloc(s->heldNs, (size_t)capacity * sizeof *grownHeld) : NULL;
        if (!grown || !grownHeld)
            abort();
        s->passNs = grown;
        s->heldNs = grownHeld;
        s->capacity = capacity;
    }
    s->heldNs[s->passes] = s->passHeld;
    s->passNs[s->passes++] = ns;
}

static void leaveCancelled(void* arg)
{
    ((struct slot*)arg)->live = 0;
    pthread_mutex_unlock(&lock);
}

static void waitForPermit(struct slot* const s)
{
    pthread_cleanup_push(leaveCancelled, s);
    while (closed && s->permits == 0)
        pthread_cond_wait(&s->granted, &lock); /* a cancellation point, as sleep() is */
    pthread_cleanup_pop(0);
}

static unsigned int nextSleep(unsigned int seconds)
{
    static unsigned int (*next)(unsigned int);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "sleep");
    return next(seconds);
}

unsigned int sleep(unsigned int seconds)
{
    const long entered = nowNs();
    pthread_mutex_lock(&lock);
    struct slot* s = closed ? slotOf(pthread_self()) : NULL;
    if (!s) {
        pthread_mutex_unlock(&lock);
        ownSlot = NULL;
        return nextSleep(seconds);
    }
    record(s, s->passes ? entered - s->lastReturn : -1);
    if (watchSlot >= 0 && s == &slots[watchSlot] && s->passes >= watchPasses)
        pthread_cond_signal(&progress);
    waitForPermit(s);
    if (s->permits > 0)
        --s->permits;
    pthread_mutex_unlock(&lock);
    /* Only this thread writes these until its next sleep(). */
    s->passLock = NULL;
    s->passHeld = 0;
    ownSlot = s;
    s->lastReturn = nowNs();
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (!nextLock)
        findMutexCalls();
    const int result = nextLock(mutex);
    struct slot* s = ownSlot;
    if (s && result == 0 && (!s->passLock || s->passLock == mutex)) {
        s->passLock = mutex;
        s->lockedAt = nowNs();
    }
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    if (!nextUnlock)
        findMutexCalls();
    struct slot* s = ownSlot;
    if (s && s->passLock == mutex)
        s->passHeld += nowNs() - s->lockedAt;
    return nextUnlock(mutex);
}

/* Closes the gate with no slot taken (close != 0), or opens it and lets
 * every waiting thread go on. */
void gate_close(int close)
{
    pthread_mutex_lock(&lock);
    closed = close;
    for (int i = 0; i < used; ++i) {
        free(slots[i].passNs);
        free(slots[i].heldNs);
        slots[i].passNs = NULL;
        slots[i].heldNs = NULL;
        slots[i].capacity = 0;
        slots[i].passes = 0;
        pthread_cond_broadcast(&slots[i].granted);
    }
    used = 0;
    pthread_mutex_unlock(&lock);
}

int gate_slots(void)
{
    pthread_mutex_lock(&lock);
    int n = used;
    pthread_mutex_unlock(&lock);
    return n;
}

void gate_grant(int slot, long passes)
{
    pthread_mutex_lock(&lock);
    if (slot >= 0 && slot < used) {
        slots[slot].permits += passes;
        pthread_cond_signal(&slots[slot].granted);
    }
    pthread_mutex_unlock(&lock);
}

/* Waits until the slot exists and has completed `passes` passes; answers
 * the passes completed, or -1 when timeoutMs ran out first. */
long gate_wait(int slot, long passes, long timeoutMs)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    long done = -1;
    pthread_mutex_lock(&lock);
    watchSlot = slot;
    watchPasses = passes;
    for (;;) {
        if (slot < used && slots[slot].passes >= passes) {
            done = slots[slot].passes;
            break;
        }
        if (pthread_cond_timedwait(&progress, &lock, &until) == ETIMEDOUT)
            break;
    }
    watchSlot = -1;
    pthread_mutex_unlock(&lock);
    return done;
}

/* Entry `pass` (1-based) of one of a slot's per-pass records; -1 if unknown. */
static long passRecord(int slot, long pass, int held)
{
    long ns = -1;
    pthread_mutex_lock(&lock);
    if (slot >= 0 && slot < used && pass >= 1 && pass <= slots[slot].passes)
        ns = (held ? slots[slot].heldNs : slots[slot].passNs)[pass - 1];
    pthread_mutex_unlock(&lock);
    return ns;
}

/* Duration in nanoseconds of pass `pass` (1-based) of the slot; -1 if the
 * pass is unknown or was the thread's first. */
long gate_pass_ns(int slot, long pass)
{
    return passRecord(slot, pass, 0);
}

/* Nanoseconds that pass `pass` (1-based) of the slot held the first mutex it
 * locked; -1 if the pass is unknown. */
long gate_held_ns(int slot, long pass)
{
    return passRecord(slot, pass, 1);
}

/* CLOCK_MONOTONIC nanoseconds at which the slot's current pass began (its
 * last sleep() returned): what time.perf_counter_ns() reads in Python. */
long gate_pass_began_ns(int slot)
{
    long ns = -1;
    pthread_mutex_lock(&lock);
    if (slot >= 0 && slot < used)
        ns = slots[slot].lastReturn;
    pthread_mutex_unlock(&lock);
    return ns;
}

/* Grants the slot `more` passes and waits until it has completed them, in one
 * call, so that a caller from Python does not take the interpreter lock back
 * in between, while the worker may want it. Answers as gate_wait. */
long gate_run(int slot, long more, long timeoutMs)
{
    pthread_mutex_lock(&lock);
    long target = slot < used ? slots[slot].passes + more : -1;
    pthread_mutex_unlock(&lock);
    if (target < 0)
        return -1;
    gate_grant(slot, more);
    return gate_wait(slot, target, timeoutMs);
}

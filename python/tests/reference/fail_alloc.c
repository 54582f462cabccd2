/*
 * fail_alloc - an LD_PRELOAD allocator that refuses every request above
 * NARO_FAIL_ABOVE bytes (malloc, calloc, realloc and the aligned forms return
 * null with ENOMEM), so a test can make the library run out of memory for one
 * large buffer while everything else in the process allocates as usual.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static size_t limit(void)
{
    static size_t value;
    static int known;
    if (!known) {
        const char *text = getenv("NARO_FAIL_ABOVE");
        value = text ? (size_t)strtoull(text, NULL, 10) : 0;
        known = 1;
    }
    return value;
}

static int refused(size_t size)
{
    size_t above = limit();
    if (above && size > above) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void *malloc(size_t size) { return refused(size) ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return refused(count * size) ? NULL : __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) { return refused(size) ? NULL : __libc_realloc(p, size); }

void *memalign(size_t alignment, size_t size)
{
    return refused(size) ? NULL : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

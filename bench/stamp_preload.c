/* stamp_preload.c -- an LD_PRELOAD library for the benchmarks: stamps every
 * libusb 0.1 bulk transfer and bus scan of a running program with
 * CLOCK_MONOTONIC at entry and return, into a memory-mapped file, so that a
 * benchmark can tell the program's own delay from the USB side's.
 *
 * QB_STAMP_FILE names the file; without it the calls pass straight through.
 * The file: a 64-byte header (uint64 record count at offset 0), then up to
 * stampCapacity records of struct stamp; when full, later calls are not
 * stamped (the count keeps growing, so the reader sees the overflow).
 * With QB_STAMP_FIFO set, write() calls on FIFOs are stamped too (for lircd's
 * file driver). With QB_STAMP_INSTANT_EP set to an endpoint number, bulk
 * writes to that endpoint are stamped and taken at once without reaching the
 * device: a device that costs nothing, to measure the program alone.
 * A mapped file keeps its records when the program is killed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

enum { stampCapacity = 1 << 17, stampHeader = 64, stampData = 16 };
enum { kindWrite = 1, kindRead = 2, kindFindBusses = 3, kindFindDevices = 4, kindFifoWrite = 5 };

struct stamp {
    int64_t startNs;   /* CLOCK_MONOTONIC at entry */
    int64_t endNs;     /* CLOCK_MONOTONIC at return */
    int32_t kind;      /* kindWrite .. kindFifoWrite */
    int32_t endpoint;  /* bulk endpoint, 0 for a scan */
    int32_t result;    /* the call's result */
    int32_t size;      /* bytes asked for */
    uint8_t data[stampData]; /* the first bytes written or read */
};

static uint8_t *stampMap;     /* the mapped file; NULL when not stamping */
static int stampTried;        /* 1 after the first attempt to map */

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void map_file(void)
{
    stampTried = 1;
    const char *path = getenv("QB_STAMP_FILE");
    if (path == NULL)
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    size_t size = stampHeader + (size_t)stampCapacity * sizeof(struct stamp);
    if (ftruncate(fd, (off_t)size) == 0) {
        void *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED)
            stampMap = m;
    }
    close(fd);
}

static void put(int kind, int endpoint, int result, int size, const char *bytes, int64_t start, int64_t end)
{
    if (!stampTried)
        map_file();
    if (stampMap == NULL)
        return;
    uint64_t *count = (uint64_t *)stampMap;
    uint64_t k = (*count)++;
    if (k >= stampCapacity)
        return;
    struct stamp *s = (struct stamp *)(stampMap + stampHeader) + k;
    s->startNs = start;
    s->endNs = end;
    s->kind = kind;
    s->endpoint = endpoint;
    s->result = result;
    s->size = size;
    memset(s->data, 0, stampData);
    int n = kind == kindRead ? result : size;
    if (bytes != NULL && n > 0)
        memcpy(s->data, bytes, (size_t)(n < stampData ? n : stampData));
}

static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

int usb_bulk_write(usb_dev_handle *dev, int ep, const char *bytes, int size, int timeout)
{
    static int (*real)(usb_dev_handle *, int, const char *, int, int);
    static int instantEndpoint = -2;  /* -1: none */
    if (real == NULL)
        *(void **)&real = next("usb_bulk_write");
    if (instantEndpoint == -2) {
        const char *e = getenv("QB_STAMP_INSTANT_EP");
        instantEndpoint = e != NULL ? atoi(e) : -1;
    }
    int64_t start = now_ns();
    if (ep == instantEndpoint) {
        put(kindWrite, ep, size, size, bytes, start, start);
        return size;
    }
    int r = real(dev, ep, bytes, size, timeout);
    put(kindWrite, ep, r, size, bytes, start, now_ns());
    return r;
}

int usb_bulk_read(usb_dev_handle *dev, int ep, char *bytes, int size, int timeout)
{
    static int (*real)(usb_dev_handle *, int, char *, int, int);
    if (real == NULL)
        *(void **)&real = next("usb_bulk_read");
    int64_t start = now_ns();
    int r = real(dev, ep, bytes, size, timeout);
    put(kindRead, ep, r, size, bytes, start, now_ns());
    return r;
}

int usb_find_busses(void)
{
    static int (*real)(void);
    if (real == NULL)
        *(void **)&real = next("usb_find_busses");
    int64_t start = now_ns();
    int r = real();
    put(kindFindBusses, 0, r, 0, NULL, start, now_ns());
    return r;
}

int usb_find_devices(void)
{
    static int (*real)(void);
    if (real == NULL)
        *(void **)&real = next("usb_find_devices");
    int64_t start = now_ns();
    int r = real();
    put(kindFindDevices, 0, r, 0, NULL, start, now_ns());
    return r;
}

ssize_t write(int fd, const void *bytes, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    static int fifoMode = -1;  /* 1 when QB_STAMP_FIFO is set */
    if (real == NULL)
        *(void **)&real = next("write");
    if (fifoMode < 0)
        fifoMode = getenv("QB_STAMP_FIFO") != NULL;
    if (!fifoMode)
        return real(fd, bytes, size);
    int64_t start = now_ns();
    ssize_t r = real(fd, bytes, size);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        put(kindFifoWrite, fd, (int)r, (int)size, bytes, start, now_ns());
    return r;
}

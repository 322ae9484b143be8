/* qbprobe.c -- a tiny libusb 0.1 client that runs a list of steps given on
 * its command line and prints one line per result, so the emulator's
 * self-tests can see exactly what the real libusb makes of each answer.
 *
 * Steps (run in order):
 *   list                     find busses and devices, print every bus and device
 *   scan                     print the results of usb_find_busses/usb_find_devices
 *   open [BUS/DEV]           open that device (bus = its directory number),
 *                            or the first 10c4:0003 device
 *   claim N | release N | close
 *   write EP HEX MS          one usb_bulk_write of the bytes
 *   send EP HEX MS           the bytes in chunks of at most 64, one line each
 *   read EP SIZE MS [COUNT]  COUNT usb_bulk_reads (default 1)
 *   wait                     print READY and wait for a line on stdin
 *   sleep MS
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#define MAX_BYTES 4096

static usb_dev_handle *handle; /* the device opened by the last "open", or NULL */
/* Every handle opened, so that one replaced by a later "open" stays reachable
 * (the probe leaves devices open at exit, as the programs do); full: exit 5. */
static usb_dev_handle *opened[16];
static int openedCount;

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int hex_nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Parses an even-length hex text into out (at most cap bytes); returns the
 * byte count, or -1 for a bad digit, an odd length or too many bytes. */
static int parse_hex(const char *text, unsigned char *out, int cap)
{
    int n = 0;
    size_t len = strlen(text);
    if (len % 2) return -1;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_nibble(text[i]), lo = hex_nibble(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= cap) return -1;
        out[n++] = (unsigned char)(hi * 16 + lo);
    }
    return n;
}

static void print_hex(const unsigned char *b, int n)
{
    for (int i = 0; i < n; i++) printf("%02x", b[i]);
}

static void list_all(void)
{
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        printf("bus dirname=%s location=%u\n", bus->dirname, (unsigned)bus->location);
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
            printf(" dev filename=%s devnum=%u id=%04x:%04x", dev->filename, dev->devnum,
                   dev->descriptor.idVendor, dev->descriptor.idProduct);
            if (dev->config && dev->config[0].interface) {
                struct usb_interface_descriptor *alt = &dev->config[0].interface[0].altsetting[0];
                printf(" eps=");
                for (int i = 0; i < alt->bNumEndpoints; i++)
                    printf("%s%02x/%d/%u", i ? "," : "", alt->endpoint[i].bEndpointAddress,
                           alt->endpoint[i].bmAttributes & 3, alt->endpoint[i].wMaxPacketSize);
            }
            printf("\n");
        }
    }
}

static struct usb_device *find_device(const char *which)
{
    int want_bus = -1, want_dev = -1;
    if (which && sscanf(which, "%d/%d", &want_bus, &want_dev) != 2) return NULL;
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
            if (which) {
                if (atoi(bus->dirname) == want_bus && dev->devnum == want_dev) return dev;
            } else if (dev->descriptor.idVendor == 0x10C4 && dev->descriptor.idProduct == 0x0003) {
                return dev;
            }
        }
    return NULL;
}

static const char *need(int argc, char **argv, int i)
{
    if (i >= argc) {
        fprintf(stderr, "qbprobe: missing argument after %s\n", argv[i - 1]);
        exit(2);
    }
    return argv[i];
}

static void do_write(int ep, const unsigned char *b, int n, int ms)
{
    long long t = now_ns();
    int r = usb_bulk_write(handle, ep, (const char *)b, n, ms);
    printf("write ep=%02x len=%d res=%d t_ns=%lld", ep, n, r, t);
    if (r < 0) printf(" err=%s", usb_strerror());
    printf("\n");
}

int main(int argc, char **argv)
{
    static unsigned char buf[MAX_BYTES];
    usb_init();
    if (getenv("QBPROBE_DEBUG")) usb_set_debug(atoi(getenv("QBPROBE_DEBUG")));
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (!strcmp(s, "list")) {
            int b = usb_find_busses(), d = usb_find_devices();
            printf("find_busses=%d find_devices=%d\n", b, d);
            list_all();
        } else if (!strcmp(s, "scan")) {
            int b = usb_find_busses(), d = usb_find_devices();
            printf("scan busses=%d devices=%d\n", b, d);
        } else if (!strcmp(s, "open")) {
            const char *which = NULL;
            if (i + 1 < argc && strchr(argv[i + 1], '/')) which = argv[++i];
            usb_find_busses();
            usb_find_devices();
            struct usb_device *dev = find_device(which);
            handle = dev ? usb_open(dev) : NULL;
            printf("open=%s\n", handle ? "ok" : "NULL");
            if (!handle) return 3;
            if (openedCount == (int)(sizeof opened / sizeof opened[0])) return 5;
            opened[openedCount++] = handle;
        } else if (!strcmp(s, "claim")) {
            int r = usb_claim_interface(handle, atoi(need(argc, argv, ++i)));
            printf("claim=%d", r);
            if (r < 0) printf(" err=%s", usb_strerror());
            printf("\n");
        } else if (!strcmp(s, "release")) {
            printf("release=%d\n", usb_release_interface(handle, atoi(need(argc, argv, ++i))));
        } else if (!strcmp(s, "close")) {
            printf("close=%d\n", usb_close(handle));
            handle = NULL;
        } else if (!strcmp(s, "write") || !strcmp(s, "send")) {
            int ep = (int)strtol(need(argc, argv, i + 1), NULL, 16);
            int n = parse_hex(need(argc, argv, i + 2), buf, MAX_BYTES);
            int ms = atoi(need(argc, argv, i + 3));
            i += 3;
            if (n < 0) {
                fprintf(stderr, "qbprobe: bad hex\n");
                return 2;
            }
            if (s[0] == 'w') {
                do_write(ep, buf, n, ms);
            } else {
                for (int off = 0; off < n || off == 0; off += 64) {
                    do_write(ep, buf + off, n - off > 64 ? 64 : n - off, ms);
                    if (n == 0) break;
                }
            }
        } else if (!strcmp(s, "read")) {
            int ep = (int)strtol(need(argc, argv, i + 1), NULL, 16);
            int size = atoi(need(argc, argv, i + 2));
            int ms = atoi(need(argc, argv, i + 3));
            int count = 1;
            i += 3;
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') count = atoi(argv[++i]);
            if (size < 0 || size > MAX_BYTES) size = MAX_BYTES;
            for (int k = 0; k < count; k++) {
                long long t = now_ns();
                int r = usb_bulk_read(handle, ep, (char *)buf, size, ms);
                printf("read ep=%02x res=%d ms=%.1f", ep, r, (now_ns() - t) / 1e6);
                if (r > 0) {
                    printf(" data=");
                    print_hex(buf, r);
                }
                printf("\n");
            }
        } else if (!strcmp(s, "wait")) {
            char line[64];
            printf("READY\n");
            fflush(stdout);
            if (!fgets(line, sizeof line, stdin)) return 4;
        } else if (!strcmp(s, "sleep")) {
            usleep((useconds_t)atoi(need(argc, argv, ++i)) * 1000u);
        } else {
            fprintf(stderr, "qbprobe: unknown step %s\n", s);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}

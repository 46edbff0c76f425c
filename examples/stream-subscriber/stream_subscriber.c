/*
 * stream-subscriber: prints the batches and events a KestLib process publishes
 * over ZeroMQ (docs/network-stream.md has the messages byte by byte). Needs only
 * libzmq; KestLib is not linked.
 *
 *   stream-subscriber ENDPOINT [--batches N] [--seconds S]
 *                     [--server-key FILE --client-key FILE]
 *
 * ENDPOINT: tcp://HOST:PORT of the publisher. With CURVE (an endpoint off the
 * publisher's host) give the publisher's server.public and this client's
 * NAME.secret (NAME.public beside it), as `kest keygen` makes them. Ends after N
 * batches (default 10) or S seconds (default 30); exit status 1 when no batch came.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zmq.h>

/* Subscribes to a publisher's messages and reports sample batches, other messages and gaps in the
   numbering. The command line sets the endpoint, limits and optional keys, and all socket options
   are applied before connecting. The receive loop then takes two-frame messages, topic and body,
   and decodes fixed offsets in the body through the little-endian readers. The last sequence
   number and the totals carry over from one message to the next and feed the closing summary. */
#define COMMON_BYTES 40
#define SAMPLES_HEADER_BYTES 72

/* Starts at the highest byte and shifts down, so the result does not depend on the host's byte
   order or on alignment: 01 02 followed by six zeros gives 513. */
static uint64_t le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
static uint32_t le32(const unsigned char* p) {
    /* The casts come before the shifts because p[3] << 24 in plain int would overflow for bytes of
       128 and more. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static unsigned le16(const unsigned char* p) {
    return (unsigned)(p[0] | p[1] << 8);
}

/* The first line of a key file: 40 Z85 characters. */
static int read_key(const char* path, char key[41]) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        return -1;
    }
    /* "%40s" writes at most 40 characters and the NUL, which fills key exactly. strlen runs only
       after a successful read, so an empty file never has its unset buffer examined. */
    const int ok = fscanf(f, "%40s", key) == 1 && strlen(key) == 40;
    fclose(f);
    if (!ok) fprintf(stderr, "%s: not a CURVE key (40 Z85 characters)\n", path);
    return ok ? 0 : -1;
}

static double now_s(void) {
    struct timespec t;
    /* The monotonic clock keeps the deadline steady when the system time is changed. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Returns 2 for usage, key file and connect failures, which keeps them apart from 1. */
int main(int argc, char** argv) {
    const char *endpoint = NULL, *server_key = NULL, *client_key = NULL;
    long batches_wanted = 10;
    double seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--batches") && i + 1 < argc)
            batches_wanted = atol(argv[++i]);
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--server-key") && i + 1 < argc)
            server_key = argv[++i];
        else if (!strcmp(argv[i], "--client-key") && i + 1 < argc)
            client_key = argv[++i];
        else if (argv[i][0] != '-' && !endpoint)
            endpoint = argv[i];
        else {
            /* Also reached by an option whose value is missing at the end of the line, and by a
               second endpoint. */
            fprintf(stderr,
                    "usage: %s ENDPOINT [--batches N] [--seconds S] "
                    "[--server-key FILE --client-key FILE]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!endpoint || (server_key && !client_key)) {
        fprintf(stderr,
                "usage: %s ENDPOINT [--batches N] [--seconds S] "
                "[--server-key FILE --client-key FILE]\n",
                argv[0]);
        return 2;
    }

    void* context = zmq_ctx_new();
    void* sub = zmq_socket(context, ZMQ_SUB);
    int linger = 0, timeout_ms = 200;
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    /* Receives give up after 200 ms, so the loop gets back to its deadline check even when the
       publisher is silent. */
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    if (server_key) {
        char server[41], secret[41], public_key[41], public_path[4096];
        const size_t n = strlen(client_key);
        /* The length test must come first, since n - 7 would otherwise point before the string.
           Both suffixes have seven characters, so the public path is as long as client_key and the
           last test covers it too. */
        if (n < 7 || strcmp(client_key + n - 7, ".secret") != 0 || n >= sizeof public_path) {
            fprintf(stderr, "--client-key: name the NAME.secret file\n");
            return 2;
        }
        /* For "lab.secret" n is 10, so three characters are kept and the result is "lab.public". */
        snprintf(public_path, sizeof public_path, "%.*s.public", (int)(n - 7), client_key);
        if (read_key(server_key, server) || read_key(client_key, secret) ||
            read_key(public_path, public_key))
            return 2;
        zmq_setsockopt(sub, ZMQ_CURVE_SERVERKEY, server, 40);
        zmq_setsockopt(sub, ZMQ_CURVE_PUBLICKEY, public_key, 40);
        zmq_setsockopt(sub, ZMQ_CURVE_SECRETKEY, secret, 40);
    }
    /* Subscriptions match by prefix and the lengths leave out the NUL. Without one, a SUB socket
       receives nothing. */
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "samples", 7);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "events", 6);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "meta", 4);
    /* A TCP connect completes in the background, so an absent publisher shows up as no batches
       rather than as an error here. */
    if (zmq_connect(sub, endpoint) != 0) {
        fprintf(stderr, "%s: %s\n", endpoint, zmq_strerror(zmq_errno()));
        return 2;
    }

    long batches = 0, gaps = 0;
    uint64_t sets = 0, missed = 0, last_sequence = 0;
    const double end = now_s() + seconds;
    while (batches < batches_wanted && now_s() < end) {
        zmq_msg_t topic, body;
        zmq_msg_init(&topic);
        zmq_msg_init(&body);
        /* The more flag is checked before the second receive, which would otherwise take the next
           message's topic as a body. A time-out lands here as well. */
        if (zmq_msg_recv(&topic, sub, 0) < 0 || !zmq_msg_more(&topic) ||
            zmq_msg_recv(&body, sub, 0) < 0) {
            zmq_msg_close(&topic);
            zmq_msg_close(&body);
            continue;
        }
        const char* t = zmq_msg_data(&topic);
        const size_t tn = zmq_msg_size(&topic);
        const unsigned char* b = zmq_msg_data(&body);
        const size_t bn = zmq_msg_size(&body);
        if (bn >= COMMON_BYTES && memcmp(b, "KSTM", 4) == 0 && le16(b + 4) == 1) {
            const uint32_t header = le32(b + 12);
            if (tn == 7 && !memcmp(t, "samples", 7) && header >= SAMPLES_HEADER_BYTES) {
                const uint64_t sequence = le64(b + 16), index = le64(b + 40), tic = le64(b + 48);
                const unsigned channels = le16(b + 60), count = le16(b + 62);
                const uint32_t rate = le32(b + 64);
                const int32_t lost = (int32_t)le32(b + 68);
                if (bn == header + 2u * channels * count && channels > 0) {
                    /* The cast restores the sign: bytes FF FF print as -1, not 65535. */
                    const int16_t first = (int16_t)le16(b + header);
                    /* The first batch has no predecessor, so joining a running stream is not a
                       gap. Going from 7 to 10 adds one gap and two missed batches. */
                    if (batches > 0 && sequence != last_sequence + 1) {
                        ++gaps; /* batches this subscriber did not receive */
                        missed += sequence - last_sequence - 1;
                    }
                    printf(
                        "batch %llu: sets %llu to %llu (tic %llu), %u channels at %u Hz, "
                        "ch1 %d, %d lost before\n",
                        (unsigned long long)sequence, (unsigned long long)index,
                        (unsigned long long)(index + count - 1), (unsigned long long)tic, channels,
                        (unsigned)rate, first, (int)lost);
                    last_sequence = sequence;
                    ++batches;
                    sets += count;
                }
            } else if (header <= bn) {
                /* The payload carries no NUL, so the precision bounds it, at 300 bytes at most.
                   header <= bn keeps the subtraction from wrapping. */
                printf("%.*s: %.*s\n", (int)tn, t, (int)(bn - header > 300 ? 300 : bn - header),
                       (const char*)b + header);
            }
        }
        /* t and b point into these messages and are invalid once they are closed. */
        zmq_msg_close(&topic);
        zmq_msg_close(&body);
    }
    printf("received %ld batches, %llu sets; %ld gaps, %llu batches missed\n", batches,
           (unsigned long long)sets, gaps, (unsigned long long)missed);
    /* The socket must be closed first, because zmq_ctx_term waits until the context has no open
       sockets. */
    zmq_close(sub);
    zmq_ctx_term(context);
    return batches > 0 ? 0 : 1;
}

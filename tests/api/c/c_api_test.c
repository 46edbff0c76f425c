/* A C program (compiled as C) that includes kestlib.h and kestlib_ext.h, links
 * libKestLib.so and calls exports from two threads. Run by CTest with its own data folder. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestlib.h"
#include "kestlib_ext.h"

/* CHECK adds to this count and carries on, so one run reports every failed check; main turns a
   nonzero count into exit code 1. */
static int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Written by the second thread and read by main only after pthread_join, which orders the two
   accesses without a lock. */
static int secondThreadResult = 0;
static void* secondThread(void* unused) {
    int a = 0, b = 0, c = 0;
    (void)unused;
    secondThreadResult = getSoftwareVersion(&a, &b, &c);
    return NULL;
}

/* Looks at no more than the first 65535 bytes, keeping one byte for the terminator strstr needs. A
   file that cannot be opened counts as not containing the text. */
static int fileContains(const char* path, const char* text) {
    FILE* f = fopen(path, "rb");
    char buffer[65536];
    size_t n;
    if (!f) return 0;
    n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    return strstr(buffer, text) != NULL;
}

int main(void) {
    int major = -1, minor = -1, build = -1, unused = 0;
    const char* text = NULL;
    char logPath[4096];
    char dataDir[] = "/tmp/kest-c-api-XXXXXX";
    pthread_t thread;

    /* mkdtemp replaces the XXXXXX in place, so dataDir has to be a writable array. Exit code 2
       tells a failed setup from a failed check. */
    if (!mkdtemp(dataDir)) return 2;
    /* Set before the first library call, so that the log lands in the folder logPath names. */
    setenv("KEST_DATA_DIR", dataDir, 1);
    snprintf(logPath, sizeof logPath, "%s/KestLibDiagnositicOutput.txt", dataDir);

    CHECK(strcmp(getLastDebugString(), "{unset}") == 0);
    CHECK(getSoftwareVersion(&major, &minor, &build) == METHOD_SUCCESS);
    CHECK(major == 1 && minor == 9 && build == 0);
    /* -16777194 is 0xFF000016 as a signed 32-bit int: 0x16 is 22, and 22 - 16777216 = -16777194. */
    CHECK(getReturnValueString(-16777194, &text) == 0);
    CHECK(text && strcmp(text, "Return Code: 0xFF000016") == 0);
    CHECK(kest_result_name(-16777194, &text) == 0);
    CHECK(text && strcmp(text, "METHOD_SECOND_THREAD_ERROR") == 0);

    CHECK(pthread_create(&thread, NULL, secondThread, NULL) == 0);
    pthread_join(thread, NULL);
    /* Main has already called the library, so the same export on another thread returns
       0xFF000016, the code named METHOD_SECOND_THREAD_ERROR above. */
    CHECK(secondThreadResult == (int)0xFF000016u);

    /* Has to precede stopExperiment, whose two log lines are then looked for in the file. */
    CHECK(configureDiagnosticOutput(3) == 0);
    CHECK(stopExperiment() == (int)0xFF000010u);
    CHECK(fileContains(logPath, "INFO  EXPORT - Export.stopExperiment() called!!"));
    CHECK(fileContains(
        logPath,
        "ERROR EXPORT - Method stopExperiment() is NOT fully implemented and tested yet!!"));
    CHECK(getValidBurstFrequencies(0, NULL) == UNIMPLEMENTED_METHOD_ERROR);
    CHECK(numWaveformsAvailable(&unused) == 0 && unused == 4);
    CHECK(add(2, 3) == 5);

    if (failures == 0) printf("C program: all checks passed\n");
    return failures == 0 ? 0 : 1;
}

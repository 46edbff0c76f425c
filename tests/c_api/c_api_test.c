/* A C program (compiled as C) that includes kestlib.h, links libKestLib.so and
 * calls a few exports. */
#include <stdio.h>
#include <string.h>

#include "kestlib.h"

/* Counts failed checks instead of stopping at the first, so one run reports as many as possible.
   The exit status is 1 if there was any. */
int main(void) {
    int failures = 0;
    int major = -1, minor = -1, build = -1;
    const char* text = NULL;

    /* Has to stay the first call, since it checks the text that stands before other exports have
       run. */
    if (strcmp(getLastDebugString(), "{unset}") != 0) {
        fprintf(stderr, "debug string before any call: %s\n", getLastDebugString());
        failures++;
    }
    if (getSoftwareVersion(&major, &minor, &build) != METHOD_SUCCESS || major != 1 || minor != 9 ||
        build != 0) {
        fprintf(stderr, "getSoftwareVersion gave %d.%d.%d\n", major, minor, build);
        failures++;
    }
    /* As an unsigned 32-bit number, -16777194 is 0xFF000016, the form expected in the text. */
    if (getReturnValueString(-16777194, &text) != 0 || strcmp(text, "Return Code: 0xFF000016") != 0) {
        fprintf(stderr, "getReturnValueString gave %s\n", text ? text : "(null)");
        failures++;
    }
    if (stopExperiment() != UNIMPLEMENTED_METHOD_ERROR) failures++;
    if (add(2, 3) != 5) failures++;
    if (failures == 0) printf("C program: all checks passed\n");
    return failures == 0 ? 0 : 1;
}

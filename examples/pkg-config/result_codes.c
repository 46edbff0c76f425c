/* Prints the library's version and the text form of a few result codes; needs
 * no device. */
#include <stdio.h>

#include "kestlib.h"

int main(void) {
    const int codes[] = {METHOD_SUCCESS, UNCONFIRMED_SESSION_STARTED_SUCCESS,
                         METHOD_SECOND_THREAD_ERROR, SESSION_NOT_STARTED_ERROR};
    int major = 0, minor = 0, build = 0;
    if (getSoftwareVersion(&major, &minor, &build) != 0) return 1;
    printf("KestLib %d.%d.%d\n", major, minor, build);
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        const char* text = NULL;
        if (getReturnValueString(codes[i], &text) != 0 || text == NULL) return 1;
        printf("%11d  %s\n", codes[i], text);
    }
    return 0;
}

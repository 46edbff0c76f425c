/* Prints the library's version and the text form and name of a few result
 * codes; needs no device. */
#include <stdio.h>

#include "kestlib_ext.h" /* kest_result_name; includes kestlib.h */

int main(void) {
    const int codes[] = {METHOD_SUCCESS, UNCONFIRMED_SESSION_STARTED_SUCCESS,
                         METHOD_SECOND_THREAD_ERROR, SESSION_NOT_STARTED_ERROR};
    int major = 0, minor = 0, build = 0;
    if (getSoftwareVersion(&major, &minor, &build) != 0) return 1;
    printf("KestLib %d.%d.%d\n", major, minor, build);
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        const char* text = NULL;
        const char* name = NULL;
        if (getReturnValueString(codes[i], &text) != 0 || text == NULL) return 1;
        if (kest_result_name(codes[i], &name) != 0 || name == NULL) return 1;
        printf("%11d  %-24s %s\n", codes[i], text, name);
    }
    return 0;
}

/* A program with a function of its own named like a sample function (add):
 * with KESTLIB_NO_SAMPLE_FUNCTIONS the header leaves the sample declarations
 * out, so this compiles, and the library's exports do not call into the
 * program's add. */
#define KESTLIB_NO_SAMPLE_FUNCTIONS
#include "kestlib.h"

#include <stdio.h>

double add(double left, double right) {
    return left + right;
}

/* Still exported, declared here by hand. */
int myadd(int left, int right);

int main(void) {
    const char* text = NULL;
    if (add(0.5, 0.25) != 0.75) return 1;
    if (myadd(40, 2) != 42) {
        fprintf(stderr, "myadd went through the program's add\n");
        return 1;
    }
    if (getReturnValueString(UNCONFIRMED_SESSION_STARTED_SUCCESS, &text) != 0) return 1;
    return text != NULL && text[0] == 'R' ? 0 : 1;
}

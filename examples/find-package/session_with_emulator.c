/* A session with the ENS emulator that the library starts by itself: the
 * library finds kest-ens-sim beside itself or in its installed helper-program
 * folder. Exits with 0 when the session started, reported the emulator's
 * firmware version and stopped. */
#include <stdio.h>

#include "kestlib.h"

static int check(const char* what, int rc, int ok) {
    const char* text = "";
    getReturnValueString(rc, &text);
    printf("%-28s %s (%s)\n", what, ok ? "ok" : "FAILED", text);
    if (!ok) printf("  library says: %s\n", getLastDebugString());
    return ok;
}

int main(void) {
    int major = 0, minor = 0, build = 0;
    int rc = getSoftwareVersion(&major, &minor, &build);
    printf("KestLib %d.%d.%d\n", major, minor, build);

    configureEnsPortNumber(0); /* any free port */
    rc = startEnsCommunicationSession(1, 0, 0, 10000);
    if (!check("session with the emulator", rc,
               rc == 0 || rc == UNCONFIRMED_SESSION_STARTED_SUCCESS)) {
        stopEnsSimulator();
        return 1;
    }
    rc = getFirmwareVersion(&major, &minor, &build);
    int ok = check("firmware version", rc, rc == 0 && major >= 0);
    if (ok) printf("  the emulator runs firmware %d.%d\n", major, minor);
    ok = check("session stopped", rc = stopEnsCommunicationSession(5000), rc == 0) && ok;
    ok = check("emulator stopped", rc = stopEnsSimulator(), rc == 0) && ok;
    return ok ? 0 : 1;
}

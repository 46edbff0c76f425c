/*
 * kestlib_ext.h - functions KestLib offers beside the C interface of kestlib.h.
 *
 * kestlib.h keeps exactly the functions a program written for the ENS's host
 * library expects; the functions here come in addition, all named kest_...
 * This header includes kestlib.h; link with -lKestLib as for it.
 *
 * The conventions of kestlib.h hold for every function here:
 *
 * Result codes. Each returns a 32-bit signed result code of kestlib.h's
 * KEST_RESULT_CODES list (0 success, 1 and 2 success with a remark, -1 to -100
 * warnings, 0xFF...... and 0xFE...... errors); device error codes pass through
 * unchanged.
 *
 * Last debug string. A function that says more about its outcome leaves it in
 * the debug string that getLastDebugString() returns, as the others do.
 *
 * Text. Text arguments are NUL-terminated UTF-8. Text returned through a
 * const char** is owned by the library, ASCII only, and stays valid and
 * unchanged until the same thread calls the same function again. Never free or
 * write it.
 *
 * Caller thread. Functions marked [thread-checked] follow kestlib.h's API-thread
 * rule (the first thread that calls a thread-checked function of either header
 * is the API thread; others get METHOD_SECOND_THREAD_ERROR); the others may be
 * called from any thread.
 *
 * A NULL pointer where an integer or a text is written makes the function
 * return METHOD_EXECUTION_EXCEPTION.
 */
#ifndef KESTLIB_EXT_H
#define KESTLIB_EXT_H

#include "kestlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a result code, for messages a program shows.
 * [in] resultCode: a code a function returned.
 * [out] name: the code's name: the first name kestlib.h's KEST_RESULT_CODES list
 *      gives the value ("SESSION_NOT_STARTED_ERROR"; 0 is "SUCCESS_VALUE"), else
 *      the device's name of an error code the ENS reports ("COM_ERR_WF_BUSY" for
 *      0xFEEEEE1D); "UNKNOWN_RESULT_CODE" for a value that neither names (and for
 *      -100, which only bounds the warning range).
 * Returns 0 for a named code; INI_FILE_PARAMETER_NOT_FOUND_ERROR, the library's
 * "no such entry" code, with the name "UNKNOWN_RESULT_CODE" written for one that
 * is not named. Any thread. */
KEST_API int kest_result_name(int resultCode, const char** name);

/* Loads an experiment configuration file again, or another one, in the same
 * session or the next: configureExperiment refuses a second file whose
 * stimulation channels are registered already (CFILE_STIM_CHANNEL_DUPLICATED_ERROR).
 * Refused while a waveform slot stimulates: STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR,
 * nothing changed, and getLastDebugString() names the busy slots (stop them with
 * stopAllStim or performEmergencyStop first). Otherwise it empties the stimulation
 * channels (with their safety limits), the waveforms (with their safety ceilings)
 * and the assignments, and then does what configureExperiment(configFileName) does,
 * with the same results: define, assign and limit the waveforms again afterwards. NULL configures
 * default sensing, as configureExperiment(NULL) does. CONFIG_FILE_MUTUAL_EXCLUSION_ERROR after an
 * engineering configuration call. [thread-checked] */
KEST_API int kest_reloadExperiment(const char* configFileName);

/* The gaps of streams resumed after a link loss ([KestLibSettings]
 * ResumeSensingAfterLinkLoss On, docs/guide.md "When the link is lost"), counted
 * since the library was loaded.
 * [out] gaps: how many times a stream resumed on a new link of its session.
 * [out] missedSampleSets: the sample sets the device took while no link served
 *      (from the tics before and after each gap; a gap whose size the tics cannot
 *      tell adds 0). They are not among the sets the sample functions deliver,
 *      nor in the dropped-sample count of t_getDroppedSampleCount.
 * Returns 0. Any thread. */
KEST_API int kest_getStreamGapCounts(unsigned int* gaps, unsigned int* missedSampleSets);

#ifdef __cplusplus
}
#endif

#endif /* KESTLIB_EXT_H */

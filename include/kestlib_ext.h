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

/* ---- EDF+ recordings -------------------------------------------------------
 * A recording writes the sense stream into EDF+ files as it arrives: one signal
 * per sense channel, labelled with the configuration's channel name, in the
 * physical unit of the settings file's [SenseScale] (else digital units "DU"),
 * one "Status" signal, annotations, and a JSON Lines sidecar FILE.events.jsonl
 * with every event's full parameters. docs/recording-files.md describes the
 * files; docs/settings.md the scale and RecordSubjectId. Files are owner-only.
 *
 * A write that fails (a full disk) ends the recording, never the stream: it is
 * logged at error, kept in the status, and the next kest_record_ call returns
 * METHOD_EXECUTION_EXCEPTION once with the reason in getLastDebugString(). */

/* kest_record_start's flags: write over an existing file and sidecar. */
#define KEST_RECORD_OVERWRITE 1

/* KestRecordStatus.state */
#define KEST_RECORD_IDLE 0      /* no recording runs (none started, or stopped) */
#define KEST_RECORD_WAITING 1   /* started; waits for the next stream */
#define KEST_RECORD_RECORDING 2 /* a file is open and written */
#define KEST_RECORD_FAILED 3    /* a write failed; see lastError */

typedef struct KestRecordStatus {
    int state;                   /* KEST_RECORD_... */
    int files;                   /* EDF+ files opened so far */
    long long setsWritten;       /* sample sets in the files, filled ones included */
    long long setsFilled;        /* lost sets, filled with each channel's last value */
    long long annotationsWritten;
    long long annotationsDropped; /* did not fit into a file (the sidecar has them) */
} KestRecordStatus;

/* Starts a recording into path and its sidecar path.events.jsonl.
 * [in] path: a file name ending in .edf (relative to the working directory);
 *      its folder must exist and be writable, and neither file may exist
 *      unless flags has KEST_RECORD_OVERWRITE. Later files of the same
 *      recording (a new stream, or after a gap of more than 10 s) are named
 *      FILE-002.edf, FILE-003.edf, ...
 * [in] flags: 0 or KEST_RECORD_OVERWRITE.
 * [in] annotationsPerSecond: the rate of annotations each file must hold (0:
 *      10, which one annotation signal holds; up to 640).
 * Records from the next sample set on: the stream that runs now, else the
 * next one started. Returns 0; METHOD_EXECUTION_EXCEPTION when the path is
 * refused or a recording runs already (getLastDebugString() says which), or
 * for the last recording's write failure not yet reported. [thread-checked] */
KEST_API int kest_record_start(const char* path, int flags, int annotationsPerSecond);

/* Ends the recording: the open file is completed (its header and
 * annotations written), the sidecar gets its summary. 0, also when no
 * recording runs; METHOD_EXECUTION_EXCEPTION for a write failure not yet
 * reported. [thread-checked] */
KEST_API int kest_record_stop(void);

/* What the running (or the last) recording did.
 * [out] status: filled in.
 * [out] currentFile: the file written now ("" when none).
 * [out] lastError: why the recording stopped by itself ("" when it did not).
 * Returns 0, or METHOD_EXECUTION_EXCEPTION once for a new write failure (the
 * outputs are filled in all the same). Any thread. */
KEST_API int kest_record_status(KestRecordStatus* status, const char** currentFile,
                                const char** lastError);

/* The physical size of one digital step of sense channel `channel` (from 0),
 * from the settings file's [SenseScale] as it is now: the entry of the
 * channel's configuration name, else "ch{channel + 1}", else Default.
 * [out] unitPerStep: e.g. 0.195; 1 when no scale is set.
 * [out] unit: e.g. "uV"; "DU" (digital units) when no scale is set.
 * Returns 0 when a scale is set, INI_FILE_PARAMETER_NOT_FOUND_ERROR when the
 * channel stays in digital units (outputs written), METHOD_EXECUTION_EXCEPTION
 * for a channel outside 0 to 255. Any thread. */
KEST_API int kest_senseChannelScale(int channel, double* unitPerStep, const char** unit);
/* ---- The sample stream for other machines, and device time on the host ----
 * The library can publish its sense samples, events and clock over ZeroMQ for
 * programs on other machines (docs/network-stream.md: the messages, the keys,
 * the subscribers). Publishing is off until PublishEndpoint in
 * [KestLibSettings], the environment variable KEST_PUBLISH_ENDPOINT or
 * kest_publish_start turns it on; it never slows the local sample path. */

/* What kest_publish_status reports; counts since the publisher started. */
typedef struct KestPublishStatus {
    int publishing;                          /* 1 while publishing, else 0 */
    int curve;                               /* 1 when subscribers need CURVE keys */
    unsigned long long batchesPublished;     /* sample messages handed to ZeroMQ */
    unsigned long long setsPublished;        /* sample sets in them */
    unsigned long long eventsPublished;      /* event messages handed to ZeroMQ */
    unsigned long long fanOutDroppedBatches; /* lost before the publisher: its queue was full */
    unsigned long long queueDroppedBatches;  /* lost between the publisher's own threads */
    unsigned long long subscribeRequests;    /* subscriptions seen (subscribers joining) */
    unsigned long long refusedClients;       /* CURVE clients whose key is not allowed */
} KestPublishStatus;

/* Starts publishing the sample stream.
 * [in] endpoint: "tcp://HOST:PORT" (the time service takes PORT + 1) or
 *      "ipc://PATH"; NULL or "" for the endpoint the settings or
 *      KEST_PUBLISH_ENDPOINT name, else "tcp://127.0.0.1:5555" (this host
 *      only). An endpoint other than loopback
 *      (127.0.0.0/8, ::1, localhost, an ipc:// socket in an owner-only folder)
 *      needs CURVE keys in the keys folder (PublishKeysFolder, by default
 *      ${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}/stream):
 *      without them it is refused with SESSION_SECURITY_API_PRIVATE_KEY_ERROR
 *      and getLastDebugString() names the missing file.
 * Returns 0 when publishing; SESSION_ALREADY_STARTED_OK (1) when it publishes
 * on that endpoint already; METHOD_EXECUTION_EXCEPTION when the endpoint is
 * malformed or cannot be bound (the debug string says why). Publishing on
 * another endpoint stops the current one first. Any thread. */
KEST_API int kest_publish_start(const char* endpoint);

/* Stops publishing (subscribers see no more messages); 0 also when it was not
 * publishing. Any thread. */
KEST_API int kest_publish_stop(void);

/* [out] status: the publisher's counts (all 0 while not publishing).
 * Returns 0. Any thread. */
KEST_API int kest_publish_status(KestPublishStatus* status);

/* The host's monotonic clock (CLOCK_MONOTONIC, ns) at a device tic, from the
 * fit of the sample batches' arrival times against their tics (the lower
 * edge: transport only adds delay). The same fit is in the shared-memory
 * ring's header (docs/sense-ring.md).
 * [in] tic: a device tic (ms, 32 bits as the samples carry it; taken as the
 *      one nearest the stream's recent tics).
 * [out] hostNs: the host time in ns.
 * Returns 0; METHOD_ERROR_NOT_IN_STREAMING_MODE while no batch has arrived
 * since the library started (hostNs is then not written). Any thread. */
KEST_API int kest_host_time_for_tic(unsigned int tic, long long* hostNs);
/* ---- Markers ---------------------------------------------------------------- */

/* Puts a marker into the sample stream: every consumer of the stream gets it
 * between the sample sets around the moment of the call (the network stream's
 * "events" topic; an EDF+ recording sets status bit 7 at the next set and writes
 * the annotation "marker: {text}", cut to 40 bytes, its sidecar keeping the
 * whole text and the code).
 * [in] text: UTF-8, at most 1000 bytes (longer text is cut; NULL reads as "").
 * [in] code: a number of the program's own (a trigger code, say).
 * Returns 0. Any thread. */
KEST_API int kest_marker(const char* text, long long code);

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

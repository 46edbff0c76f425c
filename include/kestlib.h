/*
 * kestlib.h - the public C interface of KestLib, the host library that drives the
 * ENS neurostimulation and sensing device over USB or WiFi.
 *
 * This is the only header a program needs. Link with -lKestLib.
 *
 * Conventions shared by every function
 * ------------------------------------
 * Result codes. Unless a function says otherwise it returns a 32-bit signed result
 * code. 0 is success; 1 and 2 are success with a remark (already started, more
 * samples available, a session started: see startEnsCommunicationSession); -1 to -100 are warnings (the operation was
 * carried out, with a remark); values 0xFF...... and 0xFE...... (large negative
 * numbers) are errors. Error codes that the ENS firmware reports are passed through
 * unchanged. getReturnValueString() turns any code into "Return Code: 0x...".
 *
 * Last debug string. Most functions leave a short text about their outcome in a
 * string shared by all threads; getLastDebugString() returns a snapshot of it.
 *
 * Text. Text arguments are NUL-terminated UTF-8; a NULL text pointer is read as the
 * empty text unless a function gives NULL a meaning of its own. Text returned
 * through a const char** (or as a const char*) is owned by the library, ASCII only
 * (other characters become '?'), and stays valid and unchanged until the next call
 * of the same function. Never free or write it.
 *
 * Caller thread. The first thread that calls a function marked [thread-checked]
 * becomes the API thread for the life of the process; a thread-checked function
 * called from any other thread returns METHOD_SECOND_THREAD_ERROR and does nothing.
 * Functions not so marked may be called from any thread, also while the API thread
 * is inside the library (for example performEmergencyStop).
 *
 * Units. Amplitude in microamps (uA), pulse width and periods in microseconds (us),
 * pulse and burst frequencies in millihertz (mHz), durations, delays and time-outs
 * in milliseconds (ms); a time-out of -1 waits without limit where it is accepted.
 *
 * In/out integers. Stimulation and filter functions read the caller's int, and
 * write back the value the device will really use, or a marker such as
 * VALUE_ERROR_OUT_OF_RANGE; callers may pass KEST_KEEP_PREVIOUS_VALUE,
 * KEST_INCREMENT_PREVIOUS_VALUE, KEST_DECREMENT_PREVIOUS_VALUE or
 * KEST_USE_DEFAULT_VALUE instead of a value. A NULL pointer where an integer,
 * count or buffer is read or written makes the function return
 * METHOD_EXECUTION_EXCEPTION.
 *
 * No function lets an error escape as anything but its result code.
 */
#ifndef KESTLIB_H
#define KESTLIB_H

#include <stdint.h>

/* Compile-time version of this interface. The library reports its own version
 * through getSoftwareVersion(); the shared object carries SOVERSION 1. */
#define KESTLIB_API_VERSION_MAJOR 1
#define KESTLIB_API_VERSION_MINOR 9
#define KESTLIB_API_VERSION_BUILD 0

#ifndef KESTLIB_NO_BOOL_TYPEDEF
/* A 32-bit integer: 0 is false, any other value is true. */
typedef int32_t BOOL;
#endif

#if defined(KEST_BUILDING_LIBRARY)
#define KEST_API __attribute__((visibility("default")))
#else
#define KEST_API
#endif

#include "kestlib_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Last debug string
 * ====================================================================== */

/* Returns a snapshot of the last debug string ("{unset}" before anything set it).
 * The library owns the text; it stays valid until the next call. */
KEST_API const char* getLastDebugString(void);

/* ======================================================================
 * Session and configuration
 * ====================================================================== */

/* Starts the communication session with the ENS and waits for it to come up.
 * [in] useSimulator: launch (once) the ENS simulator kest-ens-sim, which connects over
 *      the WiFi path; later starts tell the running simulator to reconnect.
 * [in] showSimulatorGUI: not used.
 * [in] useUsb: true for the USB bridge, false for the WiFi server socket.
 * [in] theTimeOut: ms to wait for the session start to complete (-1: no limit).
 * Returns UNCONFIRMED_SESSION_STARTED_SUCCESS (2) when the start completed, in every
 * trust mode and whatever the handshake's outcome: the versions request only, and the
 * certificate exchange too, a fully authenticated session included (the debug string
 * names the trust levels and KestSessionAuthenticated). A second start while a
 * session runs also returns 2. This function never returns 0 or 1 (t_startSession
 * returns 0 for a completed start and SESSION_ALREADY_STARTED_OK (1) for a second
 * one). SESSION_NOT_STARTED_ERROR comes at once when the link could not be opened
 * (no USB device, a WiFi port in use: getLastDebugString() says why), and when the
 * link was lost before the start completed (the peer closed or reset it; the debug
 * string says "the link to the ENS was lost during the start" and why),
 * METHOD_PROCESSING_TIMEOUT_EXPIRED when the start did not complete in time.
 * [thread-checked] */
KEST_API int startEnsCommunicationSession(BOOL useSimulator, BOOL showSimulatorGUI, BOOL useUsb,
                                          int theTimeOut);

/* Stops the session: tells a simulator to disconnect, sends a power-on reset to the
 * ENS (waiting up to 5000 ms), closes the link. theTimeOut is only logged.
 * Returns 0. [thread-checked] */
KEST_API int stopEnsCommunicationSession(int theTimeOut);

/* Reads an experiment configuration file and applies its stimulation channels and
 * sense channels. A relative name is looked up as given. NULL configures default
 * sensing instead. Returns 0 or the first failing code (CFILE_..., ...), or
 * CONFIG_FILE_MUTUAL_EXCLUSION_ERROR after an engineering configuration call.
 * [thread-checked] */
KEST_API int configureExperiment(const char* configFileName);

/* [out] configFileVersion: the version text of the configuration file last read.
 * Returns 0 or CFILE_FILE_NOT_YET_LOADED_ERROR (pointer not written). */
KEST_API int getConfigFileVersion(const char** configFileVersion);
/* [out] experimentId: the configuration name of the file last read. As above. */
KEST_API int getExperimentId(const char** experimentId);
/* [out] subjectId: the subject ID of the file last read. As above. */
KEST_API int getSubjectId(const char** subjectId);

/* [out] the library's version: 1, 9, 0. Returns 0. [thread-checked] */
KEST_API int getSoftwareVersion(int* majorVersion, int* minorVersion, int* buildVersion);

/* [out] the ENS firmware version of the running session (-1 while the ENS has not
 * reported it; the build part is always 0). Without a session writes -1, -1, -1 and
 * returns SESSION_NOT_STARTED_ERROR. [thread-checked] */
KEST_API int getFirmwareVersion(int* majorVersion, int* minorVersion, int* buildVersion);

/* Opens the diagnostic log file KestLibDiagnositicOutput.txt in the data folder
 * (emptied first) and sets the log level: 0 error, 1 warn, 2 info, 3 debug, other
 * values info. Returns 0. [thread-checked] */
KEST_API int configureDiagnosticOutput(int level);

/* Looks up a parameter of section [KestLibSettings] of the settings file
 * TestKestLib.ini (exact, case-sensitive name). [out] paramValue: its text.
 * Returns 0 or INI_FILE_PARAMETER_NOT_FOUND_ERROR (pointer not written). */
KEST_API int getConfigurableConstantValue(const char* paramName, const char** paramValue);

/* [out] returnValueString: "Return Code: 0x{hex}" for returnValue (0 gives
 * "Return Code: 0x0"). Returns 0. */
KEST_API int getReturnValueString(int returnValue, const char** returnValueString);

/* Sets the TCP port (0 to 65535; 0 lets the system choose) of the WiFi server
 * socket for the next session start; also passed to the simulator. Returns 0 or
 * SESSION_ENS_SIM_INVALID_PORT_NUM. [thread-checked] */
KEST_API int configureEnsPortNumber(int portNumber);

/* Stores the simulator's auto-connect flag and writing interval (ms) for its next
 * launch. Returns 0. [thread-checked] */
KEST_API int configureEnsSimulatorOptions(BOOL autoConnect, int writingInterval);

/* Ends the simulator process launched last and waits for it. Returns 0, or
 * METHOD_EXECUTION_EXCEPTION when no simulator was launched. [thread-checked] */
KEST_API int stopEnsSimulator(void);

/* Not implemented: each returns UNIMPLEMENTED_METHOD_ERROR and does nothing else. */
KEST_API int startExperiment(const char* newConstantConfigFilePath);
KEST_API int stopExperiment(void);
KEST_API int startExperimentRecording(const char* recordingSetName);
KEST_API int stopExperimentRecording(void);
KEST_API int getKestTime(long long* kestTimePointer);
KEST_API int annotate(const char* messageString, long long kestTime);
KEST_API int setKestWorkingDirectory(const char* directoryPathString);
KEST_API int clearDeviceCondition(int clearConditionType);
/* [thread-checked] */
KEST_API int stopLog4netLogging(void);

/* ======================================================================
 * Stimulation
 * ====================================================================== */

/* Stimulation model (docs/stimulation.md). Waveforms are named parameter sets;
 * each stimulation channel of the experiment configuration gets at most one
 * assigned waveform; a start runs it in one of the ENS's four waveform slots.
 * Parameters snap onto the device grid and the value the device will use (or a
 * marker, -10 VALUE_ERROR_NEGATIVE / -11 VALUE_ERROR_OUT_OF_RANGE) is written
 * back. A change is applied whole or not at all; the device gets only what
 * differs from what its slot holds. The functions below without
 * [thread-checked] may be called from any thread; they are serialised. */

/* Sets the safety ceiling of the waveform assigned to the channel.
 * [in,out] newMaxAmplitudeInMicroAmps: the ceiling (uA), snapped onto the
 *      amplitude grid and written back (a marker when outside 4 to 12750).
 * Returns 0; AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING when the waveform's amplitude
 * was above the new ceiling and has been brought down to it (also on the device
 * when it runs); a WAVEFORM_AMPLITUDE_... error for a ceiling outside the range
 * (the ceiling in force stays); STIM_CHANNEL_NOT_FOUND_ERROR,
 * WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR or WAVEFORM_NOT_FOUND_ERROR. Later amplitude
 * requests above the ceiling are clipped to it with the warning. */
KEST_API int setSafetyMaxAmplitudeLimit(const char* stimChannelName,
                                        int* newMaxAmplitudeInMicroAmps);

/* Sends the ENS's emergency stop directly (past the queue of other commands) and
 * waits up to theTimeOut ms for its answer. Any thread, also while another thread
 * is inside a stimulation call; takes no lock of the stimulation model.
 * Returns 0 when the device answered, the device's error code when it refused the
 * stop, SESSION_STARTED_TIMEOUT when no answer came (at once without a session). */
KEST_API int performEmergencyStop(int theTimeOut);

/* Creates (on first use of the name) or changes the named waveform. Each [in,out]
 * parameter takes a value, KEST_KEEP_PREVIOUS_VALUE (-1, left untouched),
 * KEST_INCREMENT_PREVIOUS_VALUE (-2) or KEST_DECREMENT_PREVIOUS_VALUE (-3, one
 * grid step), and receives the value the device will use or a marker:
 * amplitude (uA, 4 to 12750), pulse width (us, 30 to 1220), pulse frequency (mHz,
 * 153 to 1000000; -5 selects one-shot stimulation), pulses per burst (1 to 511;
 * -4 simple stimulation, -5 one-shot), burst frequency (mHz, 100 to 10000000;
 * -4, -5 as for the pulses). Returns 0 or the code of the first parameter refused
 * (nothing changes then); an amplitude warning (-1, -2) is a refusal that hands
 * back the amplitude clipped to the ceiling. */
KEST_API int setWaveformName(const char* waveformName, int* ampInMicroAmp, int* pwInMicroseconds,
                             int* pulseFreqInMilliHertz, int* numPulses,
                             int* burstFreqInMilliHertz);

/* Assigns a defined waveform to a stimulation channel that has none. Returns 0,
 * WAVEFORM_ALREADY_ASSIGNED_ERROR, WAVEFORM_NOT_FOUND_ERROR or
 * STIM_CHANNEL_NOT_FOUND_ERROR. */
KEST_API int assignWaveformToChannel(const char* waveformName, const char* channelName);

/* Not implemented: returns UNIMPLEMENTED_METHOD_ERROR. */
KEST_API int setEmergencyStopKey(int newKeyCode, int newKeyModifiers);

/* [in,out] the pulse width (us) of every waveform and slot; the value in force is
 * written back. Refused whole (WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR, -11) when
 * a defined waveform's pulse period is too short for it (period >= 2 x width +
 * 160 us). Also sets the sense blanking. [thread-checked] */
KEST_API int setPulseWidth(int* newPwInMicroseconds);

/* Starts the channel's waveform in a free slot after delayInMs (0 to 10000) for
 * durationInMs (1 to 60000; 0: until stopped; delay + duration at most 60000).
 * Returns 0 when the commands are queued, WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR,
 * a STIM_DURATION_/STIM_DELAY_ error, WAVEFORM_NOT_AVAILABLE_ERROR (all four
 * slots busy), or the code of a parameter of the waveform that holds no device
 * value. */
KEST_API int stimulateForDuration(const char* stimChannelName, int durationInMs, int delayInMs);

/* Starts the channel's waveform for numberOfBursts bursts (0: until stopped, 1: a
 * single burst, at most 10000 and 60000 ms) after delayInMs; codes as
 * stimulateForDuration, and STIM_NUM_BURSTS_... errors. */
KEST_API int stimulateForNumBursts(const char* stimChannelName, int numberOfBursts, int delayInMs);

/* Not implemented: return UNIMPLEMENTED_METHOD_ERROR. */
KEST_API int stimulateSetForDuration(const char** stimChannelNameArray,
                                     int* stimChannelOffsetInMsArray, int durationInMs,
                                     int delayInMs);
KEST_API int stimulateForOnePulse(const char* stimChannelName, int delayInMs);

/* Stops the slot driving the channel. theTimeOut 0: the stop is queued and 0
 * returned; otherwise it is sent directly and waited for up to theTimeOut ms:
 * 0, METHOD_PROCESSING_TIMEOUT_EXPIRED, or the device's error code. Returns 0 and
 * sends nothing when no busy slot drives the channel. */
KEST_API int stopStim(const char* stimChannelName, int theTimeOut);

/* Stops every busy slot; theTimeOut and the result as for stopStim. */
KEST_API int stopAllStim(int theTimeOut);

/* Changes a defined waveform, also while it runs (then the device gets what
 * changed at once); parameters and codes as for setWaveformName, and
 * WAVEFORM_NOT_FOUND_ERROR, WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR (a running
 * waveform cannot change its mode). */
KEST_API int changeWaveform(const char* waveformName, int* newAmpInMicroAmp,
                            int* newPwInMicroseconds, int* newPulseFreqInMilliHertz,
                            int* newNumPulses, int* newBurstFreqInMilliHertz);

/* Replaces the waveform assigned to a channel (a running waveform switches its
 * electrodes to that channel). Returns 0 or WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR. */
KEST_API int changeWaveformAssignment(const char* waveformName, const char* stimChannelName);

/* Fill validValues[0..arraySize-1] with the valid values of a parameter in
 * increasing order, padded with zeros (buffer sizes: VALID_VALUE_..._ARRAY_SIZE;
 * the pulse-frequency list repeats values). The library does not keep the buffer.
 * Return 0. [thread-checked] */
KEST_API int getValidAmplitudeValues(int arraySize, int* validValues);
KEST_API int getValidPulseWidthValues(int arraySize, int* validValues);
KEST_API int getValidPulseFrequencyValues(int arraySize, int* validValues);
KEST_API int getValidNumPulseValues(int arraySize, int* validValues);

/* Not implemented: return UNIMPLEMENTED_METHOD_ERROR. */
KEST_API int getValidBurstFrequencies(int arraySize, int* validValues);
KEST_API int configureStimAheadTolerance(int durationInMs);

/* [out] the number of waveform slots (of 4) the device last reported free.
 * [thread-checked] */
KEST_API int numWaveformsAvailable(int* numWaveformsAvailable);

/* [out] isBusy: 1 when a waveform slot driving the channel is busy, else 0.
 * Returns 0 or STIM_CHANNEL_NOT_FOUND_ERROR. [thread-checked] */
KEST_API int isBusy(const char* stimChannelName, int* isBusy);

/* Configures nothing; returns the number of characters of name. */
KEST_API int configureElectrodes(const char* name, int electrodeNum);

/* Not implemented: return UNIMPLEMENTED_METHOD_ERROR. */
KEST_API int configureStimChannel(const char* stimChannelName, const char* cathodeName,
                                  const char* anodeName);
KEST_API int setWaveformNum(int waveformNum, int ampInMicroV, int pwInMicroSec, int pulseFreqInHz);

/* ======================================================================
 * Sensing
 * ====================================================================== */

/* Sets samples per stream packet and the data rate (0: 250 Hz, 1: 500 Hz,
 * 2: 1000 Hz) after configureExperiment. */
KEST_API int configureSense(int samplesPerPacket, int dataRateIndex);

/* Starts / stops the stream of sense samples, waiting up to theTimeOut ms for
 * the first stream message (start) or the ENS's answer (stop). Returns 0 when
 * the stream runs (also when it ran already) or has stopped; otherwise the
 * failure: METHOD_PROCESSING_TIMEOUT_EXPIRED (no answer or no stream message in
 * time; after a start that got no stream message, call stopSensing before
 * starting again) or the ENS's error code; the debug string says which.
 * [thread-checked] */
KEST_API int startSensing(int theTimeOut);
KEST_API int stopSensing(int theTimeOut);

/* Takes the next sample set. [out] ticCountInMs: its device tic (ms), 0xFFFFFFFF
 * when none; [out] samples: numChannels values. Returns 1 when a sample was
 * delivered, 0 when none was waiting; METHOD_ERROR_NOT_IN_STREAMING_MODE without a
 * stream, and once the sets of a stream that ended with its link are read (the debug
 * string then says "The link to the ENS was lost: ..."; docs/guide.md, "When the link
 * is lost"). [thread-checked] */
KEST_API int getNextSample(int numChannels, unsigned int* ticCountInMs, short* samples);

/* Takes up to *numSamples (1 to 1000) sample sets of numChannels (1 to 256) values,
 * waiting up to maxBlockingTimeInMs for them. [in,out] numSamples: requested, then
 * delivered; [out] ticCountsInMs: one tic per sample, then 0xFFFFFFFF when fewer
 * came; [out] samples: sample after sample. Returns 1 when all came, else 0;
 * METHOD_ERROR_NOT_IN_STREAMING_MODE as getNextSample. [thread-checked] */
KEST_API int getNextSampleSet(int numChannels, unsigned int* numSamples,
                              unsigned int* ticCountsInMs, short* samples,
                              unsigned int maxBlockingTimeInMs);

/* [out] the number of sample sets waiting. [thread-checked] */
KEST_API int getNumSamplesAvail(unsigned int* numSamplesAvailable);

/* [in,out] the three sense filter settings (LPF1_..., LPF2_..., HPF_... codes or
 * KEST_KEEP_PREVIOUS_VALUE / KEST_USE_DEFAULT_VALUE). [thread-checked] */
KEST_API int setFilterValues(int* lowPassFilter1Value, int* lowPassFilter2Value,
                             int* highPassFilterValue);
/* [out] the three filter settings in force. [thread-checked] */
KEST_API int getFilterValues(int* lowPassFilter1Value, int* lowPassFilter2Value,
                             int* highPassFilterValue);

/* Tells the simulator to stream the samples of a recorded data file (looked up as
 * given, then in the data folder). [thread-checked] */
KEST_API int configureSenseSimulationDataFromNs2File(const char* simulatedNs2DataFileName,
                                                     int allChannelOffset);

/* Not implemented: returns UNIMPLEMENTED_METHOD_ERROR. [thread-checked] */
KEST_API int configureSenseSimulationDataFromFile(const char* senseChannelName,
                                                  const char* simulatedDataFileName,
                                                  int fileChannelNum, int channelOffset);
/* Not implemented: return UNIMPLEMENTED_METHOD_ERROR. */
KEST_API int configureSenseSimulationData(const char* senseChannelName, int amplitude,
                                          int frequency, int bias);
KEST_API int configureSenseChannel(const char* senseChannelNameString, int senseChannelNumberInt,
                                   const char* senseChannelReferentNameString);

/* ======================================================================
 * Engineering functions (test and service tools)
 * ====================================================================== */

/* Launches the simulator with these options and waits until it is ready.
 * [thread-checked] */
KEST_API int t_startEnsSimulator(BOOL autoConnect, int writingInterval);
/* Starts a session without simulator handling; returns the start result. */
KEST_API int t_startSession(BOOL useUsb, int theTimeOut);
/* Names the sense and stimulation recording files (NULL: none). */
KEST_API int t_setDataFileNames(const char* senseDataFileName, const char* stimDataFileName,
                                BOOL useRam);
KEST_API int t_configureDefaultSensing(BOOL reversePolarity, int theTimeOut);
KEST_API int t_configureSensing(int samplesPerPacket, int dataRateIndex, int theTimeOut);
KEST_API int t_startSensing(int theTimeOut);
KEST_API int t_stopSensing(int theTimeOut);
/* Register access on any thread. Sense registers by slice, IC and register, stimulation
 * registers by slice and register (the IC byte is sent as 0). [out] registerValue receives the
 * register byte, 255 when the device gave none. theTimeOut: ms to wait for the device's answer
 * (-1: the transaction retry time-out). Return 0, METHOD_PROCESSING_TIMEOUT_EXPIRED when no
 * answer came in time, the device's error code (0xFE.../0xFF...), or METHOD_EXECUTION_EXCEPTION
 * (NULL registerValue, an answer without a value). */
KEST_API int t_readSenseRegister(unsigned char aSlice, unsigned char anIC,
                                 unsigned short aSenseRegister, unsigned char* registerValue,
                                 int theTimeOut);
KEST_API int t_writeSenseRegister(unsigned char aSlice, unsigned char anIC,
                                  unsigned short aSenseRegister, unsigned char aSenseData,
                                  int theTimeOut);
KEST_API int t_readStimRegister(unsigned char aSlice, unsigned short aStimRegister,
                                unsigned char* registerValue, int theTimeOut);
KEST_API int t_writeStimRegister(unsigned char aSlice, unsigned short aStimRegister,
                                 unsigned char aStimData, int theTimeOut);
/* Trim tables: 196-byte files named relative to the data folder (docs/trim-files.md). Both end
 * with a clean-up that switches the device's test mode and flash writes off, also after a
 * failure. Return 0, TRIM_FILE_NAME_NOT_USABLE (empty name), TRIM_FILE_NOT_FOUND,
 * TRIM_FILE_NOT_CORRECT_SIZE, TRIM_FILE_NOT_CORRECT_TABLE_VERSION (write: the file is checked
 * before anything is sent), METHOD_PROCESSING_TIMEOUT_EXPIRED or the device's error code. */
KEST_API int t_writeTrimsFromFile(const char* aTrimFileName, int theTimeOut);
/* readTrimOption: sent to the device as given (0 normally). */
KEST_API int t_readTrimsToFile(const char* aTrimFileName, int readTrimOption, int theTimeOut);
/* Sends one command with [in] _theCommandPayloadSize bytes of _theCommandPayload (NULL or 0: no
 * payload) and waits up to theTimeOut ms for its answer. [out] _theResponsePayload receives the
 * answer's payload; [in,out] _theResponsePayloadSize is its capacity on entry and the payload's
 * length on return. A payload longer than the capacity is not copied, the size stays, and the
 * result is RAW_CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH. Without a payload in the answer
 * the size stays. Other results: 0, RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID and
 * RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID (the ids are no command of the catalogue; nothing is
 * sent), METHOD_PROCESSING_TIMEOUT_EXPIRED, the device's error code. */
KEST_API int t_sendRawEnsCommand(int commandId, int subCommandId,
                                 const unsigned char* _theCommandPayload,
                                 int _theCommandPayloadSize, unsigned char* _theResponsePayload,
                                 int* _theResponsePayloadSize, int theTimeOut);
/* Sends a complete transaction image (its header's sequence number is replaced) and waits for
 * its answer. [out] the answering transaction, whole (at most 2048 bytes); [in,out] its capacity
 * and length as above, RAW_CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH when too small. An
 * image whose length field or message lengths disagree with its size is refused unsent
 * (RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN, RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH). */
KEST_API int t_sendRawEnsCommandBytes(const unsigned char* _theCompleteTransaction,
                                      int _theCompleteTransactionSize,
                                      unsigned char* _theCompleteTransactionResponse,
                                      int* _theCompleteTransactionResponseSize, int theTimeOut);
/* Returns a data member of a waveform (not a result code). */
KEST_API int t_getWaveformData(const char* waveformName, int dataMemberIndex);
/* Return the counts of dropped and duplicated stream samples (not result codes). */
KEST_API int t_getDroppedSampleCount(void);
KEST_API int t_getDuplicatedSampleCount(void);
/* A serial port's DTR and RTS lines as trigger outputs. t_enableSerialDevice opens the named
 * port (a character device with terminal attributes, such as /dev/ttyUSB0; empty or "Closed":
 * the last port of the host's list): 0 or SERIAL_PORT_NAME_NOT_USABLE. t_disableSerialDevice
 * sets both lines low and closes the port: 0, SERIAL_PORT_CANNOT_CLOSE (never enabled) or
 * SERIAL_PORT_CLOSE_ERROR. The triggers set a line (TRUE asserted): 0,
 * SERIAL_PORT_OBJECT_NOT_CREATED (no open port) or METHOD_EXECUTION_EXCEPTION (the driver
 * refused, as on a pseudo-terminal, which has no modem lines). */
KEST_API int t_enableSerialDevice(const char* portNameToOpen);
KEST_API int t_disableSerialDevice(void);
KEST_API int t_triggerDTR(BOOL triggerValue);
KEST_API int t_triggerRTS(BOOL triggerValue);
/* Loads a stimulation channel definition file (*.stimcf). */
KEST_API int t_configureStimChannel(const char* stimFileName);
/* Logs every exchange of a (command, sub command) pair in detail: 0, COMMAND_ID_INVALID_ERROR
 * (main id not 0 to 11 or 99), SUBCOMMAND_ID_INVALID_ERROR (sub id not 0 to 37). */
KEST_API int t_logCommandDetail(int commandId, int subCommandId);
/* Logs aMessage on the EXPORT logger at level 0 error, 1 warn, 2 info or 3 debug (when that
 * level is enabled): 0, or LOGGING_LEVEL_INVALID_ERROR for another level. */
KEST_API int t_logMessage(int level, const char* aMessage);
/* Sets the transaction retry time-out, 0 to 1000000 ms: 0 or RETRY_TIMEOUT_INVALID_ERROR. */
KEST_API int t_setRetryTimeoutValue(int aTimeoutValueInMs);

/* Sample functions for binding tests; they keep their own debug string. Their
 * names are common ones (add, initialize1, ...): a program that has its own
 * defines KESTLIB_NO_SAMPLE_FUNCTIONS before it includes this header, which then
 * leaves these declarations out (the library still exports the functions). */
#if !defined(KESTLIB_NO_SAMPLE_FUNCTIONS) || defined(KEST_BUILDING_LIBRARY)
KEST_API int myadd(int left, int right);
KEST_API int add(int left, int right);
KEST_API int initialize1(void);
KEST_API int initializeDll(int userType);
KEST_API int getNextSampleTest(int sampleArraySize, short* samples);
KEST_API const char* getLastDebugStringTest(void);
KEST_API int processStringArg(const char* name, int electrodeNum);
KEST_API int getShortData(short** bufarg);
KEST_API int getShortData2(short** bufarg);
KEST_API short* getShortData3(int size);
KEST_API int getShortData4(int size, short* buffer);
#endif /* KESTLIB_NO_SAMPLE_FUNCTIONS */

#ifdef __cplusplus
}
#endif

#endif /* KESTLIB_H */

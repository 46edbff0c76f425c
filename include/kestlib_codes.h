/*
 * kestlib_codes.h - the result codes and API value constants of KestLib: every
 * name and value once, as X-macro tables (KEST_RESULT_CODES, KEST_API_CODES) and
 * as C constants of type int. kestlib.h includes it; a file that needs only the
 * codes includes this header alone. C and C++.
 */
#ifndef KESTLIB_CODES_H
#define KESTLIB_CODES_H

#include <stdint.h>

/* Result codes: KEST_RESULT_CODES(X) calls X(name, value) for every code, value as
 * a 32-bit unsigned constant. Several names share a value. */
#define KEST_RESULT_CODES(X)                                            \
    X(SUCCESS_VALUE, 0x00000000u)                                       \
    X(METHOD_SUCCESS, 0x00000000u)                                      \
    X(METHOD_PROCESSED_OK, 0x00000000u)                                 \
    X(TRANSACTION_PROCESSED_OK, 0x00000000u)                            \
    X(SESSION_STARTED_OK, 0x00000000u)                                  \
    X(SESSION_ALREADY_STARTED_OK, 0x00000001u)                          \
    X(METHOD_SUCCESS_NO_MORE_SAMPLES, 0x00000000u)                      \
    X(METHOD_SUCCESS_MORE_SAMPLES_AVAIL, 0x00000001u)                   \
    X(UNCONFIRMED_SESSION_STARTED_SUCCESS, 0x00000002u)                 \
    X(KESTLIB_WARNING_START_CODE, 0xFFFFFFFFu)                          \
    X(AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING, 0xFFFFFFFFu)     \
    X(AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING, 0xFFFFFFFEu)             \
    X(KESTLIB_WARNING_END_CODE, 0xFFFFFF9Cu)                            \
    X(SESSION_STARTED_TIMEOUT, 0xFF000001u)                             \
    X(SESSION_USB_EXCEPTION_OUTSIDE_LOOP, 0xFF000002u)                  \
    X(SESSION_USB_EXCEPTION_INSIDE_LOOP, 0xFF000003u)                   \
    X(METHOD_PROCESSING_TIMEOUT_EXPIRED, 0xFF000004u)                   \
    X(UNIMPLEMENTED_METHOD_ERROR, 0xFF000010u)                          \
    X(METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS, 0xFF000011u)        \
    X(METHOD_ERROR_NOT_IN_STREAMING_MODE, 0xFF000012u)                  \
    X(METHOD_EXECUTION_EXCEPTION, 0xFF000013u)                          \
    X(SESSION_NOT_STARTED_ERROR, 0xFF000014u)                           \
    X(SESSION_USB_DEVICE_NOT_FOUND_ERROR, 0xFF000015u)                  \
    X(METHOD_SECOND_THREAD_ERROR, 0xFF000016u)                          \
    X(SENSE_CONFIG_NOT_SET_ERROR, 0xFF000017u)                          \
    X(SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR, 0xFF000018u)                 \
    X(SENSE_CONFIG_INVALID_DATA_RATE_ERROR, 0xFF000019u)                \
    X(SENSE_LOW_PASS_FILTER1_VALUE_ERROR, 0xFF000020u)                  \
    X(SENSE_LOW_PASS_FILTER2_VALUE_ERROR, 0xFF000021u)                  \
    X(SENSE_HIGH_PASS_FILTER_VALUE_ERROR, 0xFF000022u)                  \
    X(SENSE_SET_FILTER_METHOD_ERROR, 0xFF000023u)                       \
    X(SENSE_CHANNEL_COUNT_ERROR, 0xFF000024u)                           \
    X(WAVEFORM_NOT_FOUND_ERROR, 0xFF000030u)                            \
    X(WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR, 0xFF000031u)                  \
    X(WAVEFORM_ALREADY_ASSIGNED_ERROR, 0xFF000032u)                     \
    X(WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR, 0xFF000033u)                 \
    X(WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR, 0xFF000034u)               \
    X(WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR, 0xFF000035u)              \
    X(WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR, 0xFF000036u)              \
    X(WAVEFORM_PULSE_WIDTH_NEGATIVE_VAL_ERROR, 0xFF000037u)             \
    X(WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR, 0xFF000038u)            \
    X(WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR, 0xFF000039u)            \
    X(WAVEFORM_PULSE_FREQUENCY_NEGATIVE_VAL_ERROR, 0xFF00003Au)         \
    X(WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR, 0xFF00003Bu)        \
    X(WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR, 0xFF00003Cu)        \
    X(WAVEFORM_NUM_PULSES_NEGATIVE_VAL_ERROR, 0xFF00003Du)              \
    X(WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR, 0xFF00003Eu)             \
    X(WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR, 0xFF00003Fu)             \
    X(WAVEFORM_BURST_FREQUENCY_NEGATIVE_VAL_ERROR, 0xFF000040u)         \
    X(WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR, 0xFF000041u)        \
    X(WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR, 0xFF000042u)        \
    X(WAVEFORM_CANNOT_INCREMENT_FROM_NEG_VALUE, 0xFF000043u)            \
    X(WAVEFORM_CANNOT_INCREMENT_FROM_OOR_VALUE, 0xFF000044u)            \
    X(WAVEFORM_CANNOT_DECREMENT_FROM_NEG_VALUE, 0xFF000045u)            \
    X(WAVEFORM_CANNOT_DECREMENT_FROM_OOR_VALUE, 0xFF000046u)            \
    X(WAVEFORM_NOT_AVAILABLE_ERROR, 0xFF000047u)                        \
    X(WAVEFORM_PULSE_WIDTH_NOT_CHANGEABLE_ERROR, 0xFF000048u)           \
    X(WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR, 0xFF000049u)               \
    X(SENSE_NUM_SAMPLES_OUT_OF_ACCEPTABLE_RANGE, 0xFF000058u)           \
    X(SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE, 0xFF000059u)          \
    X(CFILE_NOT_FOUND_ERROR, 0xFF000060u)                               \
    X(CFILE_NOT_KEST_ERROR, 0xFF000061u)                                \
    X(CFILE_UNEXPECTED_VERSION_ERROR, 0xFF000062u)                      \
    X(CFILE_CONTACTS_DATA_NOT_FOUND_ERROR, 0xFF000063u)                 \
    X(CFILE_CONTACTS_DATA_NOT_ENDED_ERROR, 0xFF000064u)                 \
    X(CFILE_SENSE_CHANNEL_DATA_NOT_FOUND_ERROR, 0xFF000065u)            \
    X(CFILE_SENSE_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR, 0xFF000066u)      \
    X(CFILE_SENSE_CHANNEL_DATA_NOT_ENDED_ERROR, 0xFF000067u)            \
    X(CFILE_STIM_CHANNEL_DATA_NOT_FOUND_ERROR, 0xFF000068u)             \
    X(CFILE_STIM_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR, 0xFF000069u)       \
    X(CFILE_STIM_CHANNEL_DATA_NOT_ENDED_ERROR, 0xFF00006Au)             \
    X(CFILE_STIM_CHANNEL_ANODE_DATA_ERROR, 0xFF00006Bu)                 \
    X(CFILE_STIM_CHANNEL_CATHODE_DATA_ERROR, 0xFF00006Cu)               \
    X(CFILE_STIM_CHANNEL_ANODE_CATHODE_PAIR_ERROR, 0xFF00006Du)         \
    X(CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR, 0xFF00006Eu)              \
    X(CFILE_EOF_NOT_DETECTED_ERROR, 0xFF00006Fu)                        \
    X(CFILE_STIM_CHANNEL_DUPLICATED_ERROR, 0xFF000070u)                 \
    X(CFILE_FILE_NOT_YET_LOADED_ERROR, 0xFF000071u)                     \
    X(INI_FILE_PARAMETER_NOT_FOUND_ERROR, 0xFF000080u)                  \
    X(STIM_CHANNEL_NOT_FOUND_ERROR, 0xFF000090u)                        \
    X(STIM_DURATION_NEGATIVE_ERROR, 0xFF000091u)                        \
    X(STIM_DURATION_ABOVE_MAXIMUM_ERROR, 0xFF000092u)                   \
    X(STIM_DELAY_NEGATIVE_ERROR, 0xFF000093u)                           \
    X(STIM_DELAY_ABOVE_MAXIMUM_ERROR, 0xFF000094u)                      \
    X(STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR, 0xFF000095u)           \
    X(STIM_NUM_BURSTS_NEGATIVE_ERROR, 0xFF000096u)                      \
    X(STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR, 0xFF000097u)                 \
    X(STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR, 0xFF000098u)    \
    X(SESSION_ENS_SIM_DATA_FILE_NOT_FOUND, 0xFF001000u)                 \
    X(SESSION_ENS_SIM_INVALID_PORT_NUM, 0xFF001001u)                    \
    X(SESSION_SECURITY_ROOT_CERTIFICATE_ERROR, 0xFF001101u)             \
    X(SESSION_SECURITY_SIGNING_CERTIFICATE_ERROR, 0xFF001102u)          \
    X(SESSION_SECURITY_API_CERTIFICATE_ERROR, 0xFF001103u)              \
    X(SESSION_SECURITY_API_PRIVATE_KEY_ERROR, 0xFF001104u)              \
    X(SESSION_SECURITY_ENS_SIGNED_MESSAGE_ERROR, 0xFF001105u)           \
    X(SESSION_SECURITY_ENS_USAGE_LEVEL_ERROR, 0xFF001106u)              \
    X(SESSION_SECURITY_API_USAGE_LEVEL_ERROR, 0xFF001107u)              \
    X(SESSION_SECURITY_SUBJECT_ID_ERROR, 0xFF001108u)                   \
    X(SESSION_SECURITY_ENS_VERSION_ERROR, 0xFF001109u)                  \
    X(SESSION_SECURITY_TRANSACTION_TIMEOUT, 0xFF00110Au)                \
    X(COMMAND_ID_INVALID_ERROR, 0xFF002000u)                            \
    X(SUBCOMMAND_ID_INVALID_ERROR, 0xFF002001u)                         \
    X(LOGGING_LEVEL_INVALID_ERROR, 0xFF002002u)                         \
    X(RETRY_TIMEOUT_INVALID_ERROR, 0xFF002003u)                         \
    X(CONFIG_FILE_MUTUAL_EXCLUSION_ERROR, 0xFF002004u)                  \
    X(COM_ERR_BAD_TRANSACTION_CODE, 0xFFEEEE01u)                        \
    X(COM_ERR_INVALID_TRANSACTION_LEN, 0xFFEEEE02u)                     \
    X(COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND, 0xFEEEEE09u)               \
    X(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT, 0xFEEEEE1Cu)                    \
    X(SERVER_APP_SESSION_STARTED_TIMEOUT, 0xFF100001u)                  \
    X(TRIM_FILE_NOT_FOUND, 0xFF200001u)                                 \
    X(TRIM_FILE_NOT_CORRECT_SIZE, 0xFF200002u)                          \
    X(TRIM_FILE_NOT_CORRECT_TABLE_VERSION, 0xFF200003u)                 \
    X(TRIM_FILE_NAME_NOT_USABLE, 0xFF200004u)                           \
    X(SERIAL_PORT_NAME_NOT_USABLE, 0xFF200010u)                         \
    X(SERIAL_PORT_OBJECT_NOT_CREATED, 0xFF200011u)                      \
    X(SERIAL_PORT_CANNOT_CLOSE, 0xFF200012u)                            \
    X(SERIAL_PORT_CLOSE_ERROR, 0xFF200013u)                             \
    X(STIM_CONFIG_FILE_NOT_FOUND, 0xFF200020u)                          \
    X(RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID, 0xFF200101u)                \
    X(RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID, 0xFF200101u)            \
    X(RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN, 0xFF200103u)          \
    X(RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH, 0xFF200104u)       \
    X(RAW_CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH, 0xFF200105u) \
    X(RAW_CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH, 0xFF200106u)

/* API value constants: KEST_API_CODES(X) calls X(name, value) for each. */
#define KEST_API_CODES(X)                                                                          \
    X(KEST_USE_DEFAULT_VALUE, -4)   /* in an in/out parameter: use the parameter's default */      \
    X(KEST_KEEP_PREVIOUS_VALUE, -1) /* in an in/out parameter: keep the value in force */          \
    X(KEST_INCREMENT_PREVIOUS_VALUE,                                                               \
      -2) /* in/out waveform parameter: next valid value above the one in force */                 \
    X(KEST_DECREMENT_PREVIOUS_VALUE,                                                               \
      -3) /* in/out waveform parameter: next valid value below the one in force */                 \
    X(HPF_0_85_HZ_SETTING, 1)        /* high-pass filter 0.85 Hz (the only high-pass setting) */   \
    X(LPF1_50_HZ_SETTING, 4)         /* first low-pass filter 50 Hz */                             \
    X(LPF1_100_HZ_SETTING, 5)        /* first low-pass filter 100 Hz */                            \
    X(LPF1_450_HZ_SETTING, 6)        /* first low-pass filter 450 Hz (default) */                  \
    X(LPF2_100_HZ_SETTING, 7)        /* second low-pass filter 100 Hz */                           \
    X(LPF2_350_HZ_SETTING, 8)        /* second low-pass filter 350 Hz */                           \
    X(LPF2_1700_HZ_SETTING, 9)       /* second low-pass filter 1700 Hz (default) */                \
    X(VALUE_ERROR_NEGATIVE, -10)     /* written back when the requested value was negative */      \
    X(VALUE_ERROR_OUT_OF_RANGE, -11) /* written back when the requested value was out of range */  \
    X(VALUE_ERROR_OUT_OF_RANGE_DEVICE_BYTE,                                                        \
      0) /* device byte standing for an out-of-range value (8-bit) */                              \
    X(VALUE_ERROR_OUT_OF_RANGE_DEVICE_INT,                                                         \
      0)                                  /* device integer standing for an out-of-range value */  \
    X(ONE_SHOT_DURATION_VALUE, -1)        /* duration of a one-shot stimulation */                 \
    X(ONE_SHOT_NUM_BURSTS_VALUE, 1)       /* burst count of a one-shot stimulation */              \
    X(ONE_SHOT_PULSE_FREQUENCY_VALUE, -5) /* as pulse frequency: one-shot mode (STIM_NOW) */       \
    X(ONE_SHOT_BURST_FREQUENCY_VALUE, -5) /* as burst frequency: one-shot mode (STIM_NOW) */       \
    X(ONE_SHOT_NUM_PULSES_VALUE, -5)      /* as pulse count: one-shot mode (STIM_NOW) */           \
    X(SIMPLE_STIM_BURST_FREQUENCY_VALUE, -4) /* as burst frequency: simple stimulation mode */     \
    X(SIMPLE_STIM_NUM_PULSES_VALUE, -4)      /* as pulse count: simple stimulation mode */         \
    X(DURATION_DELTA_BIT_MASK,                                                                     \
      (-2147483647 - 1)) /* bit 31 (0x80000000) of a stimulation duration word */                  \
    X(REPEAT_INDEFINITELY_DURATION_VALUE, 0)   /* duration meaning: until stopped */               \
    X(REPEAT_INDEFINITELY_NUM_BURSTS_VALUE, 0) /* burst count meaning: until stopped */            \
    X(UNASSIGNED_DURATION_VALUE, -2)           /* duration not yet assigned */                     \
    X(UNASSIGNED_NUM_BURSTS_VALUE, -2)         /* burst count not yet assigned */                  \
    X(MINIMUM_BURST_GAP_IN_MS, 2)              /* shortest gap between bursts, ms */               \
    X(MAXIMUM_STIM_DELAY_IN_MS, 10000)         /* longest delay before a stimulation starts, ms */ \
    X(MAXIMUM_DURATION_IN_MS, 60000)           /* longest stimulation duration, ms */              \
    X(MAXIMUM_COMBINED_DURATION_IN_MS, 60000)  /* longest delay plus duration, ms */               \
    X(MAXIMUM_NUMBER_OF_BURSTS, 10000)         /* largest burst count of one request */            \
    X(MAXIMUM_NUMBER_OF_PULSES, 511)           /* largest pulse count of a burst */                \
    X(MINIMUM_BURST_FREQUENCY, 100)            /* lowest burst frequency, mHz */                   \
    X(VALID_VALUE_AMPLITUDE_ARRAY_SIZE,                                                            \
      314) /* buffer size, in ints, for getValidAmplitudeValues */                                 \
    X(VALID_VALUE_PULSE_WIDTH_ARRAY_SIZE,                                                          \
      120) /* buffer size, in ints, for getValidPulseWidthValues */                                \
    X(VALID_VALUE_NUM_PULSES_ARRAY_SIZE,                                                           \
      511) /* buffer size, in ints, for getValidNumPulseValues */                                  \
    X(VALID_VALUE_PULSE_FREQUENCY_ARRAY_SIZE,                                                      \
      65526)                    /* buffer size, in ints, for getValidPulseFrequencyValues */       \
    X(KEST_USE_ALL_CHANNELS, 0) /* channel count meaning: all channels */

#define KEST_DECLARE_RESULT_CODE_(name, value) name = (int32_t)(value),
#define KEST_DECLARE_API_CODE_(name, value) name = (value),
/* Every result code as a C constant of type int (the value the functions return). */
enum KestResultCode { KEST_RESULT_CODES(KEST_DECLARE_RESULT_CODE_) };
/* Every API value constant as a C constant of type int. */
enum KestApiCode { KEST_API_CODES(KEST_DECLARE_API_CODE_) };
#undef KEST_DECLARE_RESULT_CODE_
#undef KEST_DECLARE_API_CODE_

#endif /* KESTLIB_CODES_H */

#pragma once
// What the emulated device is: its versions, limits and the test knobs that
// shape its answers. Filled from the command line (SimOptions).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestsim {

struct DeviceConfig {
    // Versions block (VER_STATUS_VERSIONS).
    std::uint16_t fwMajor = 2, fwMinor = 160;
    std::uint16_t statusMajor = 1, statusMinor = 0;
    // OS and FPGA versions chosen so that payload bytes 10 to 13 equal the FPGA
    // version's four bytes (see ensCertMessage in TrustDevice.h).
    std::uint32_t osVersion = 0x00050103;
    std::uint32_t fpgaVersion = 0x00050005;
    std::uint16_t dwMajor = 1, dwMinor = 2;
    std::uint16_t trimMajor = 1, trimMinor = 3;
    std::array<std::uint8_t, 16> icStatus{};

    int waveformSlots = 4;           // slots 0..n-1 exist (argument 4)
    bool simulationCommands = true;  // SIMULATION_SET understood (argument 3)
    int writeIntervalMs = 50;        // stream writes at most this often (argument 2)
    int keepAliveTimeoutMs = 2000;   // 0: no keep-alive watchdog
    std::uint32_t startTic = 0;      // device tic (ms) right after a reset
    std::uint64_t seed = 1;
    int senseSlices = 4;  // register slices 0..n-1
    int batteryMv = 3900;
    // A transaction that repeats one this connection ran already (the same
    // sequence number and messages) is answered again without running it.
    bool ignoreRepeatedTransactions = false;

    std::vector<std::uint32_t> faultWords;  // SPI_FLASH_READ_FAULT list; sets the fault bit

    // Trust, device side.
    std::string ensCertKeyPath;            // PEM private key that signs the ENS certificate message
    std::string trustRootPath;             // PEM roots the API certificate must chain to
    std::string signingCertPath;           // PEM signing certificate: intermediate and usage signer
    std::optional<std::string> subjectId;  // subject ID flash item at power-up
    std::string ssid = "KEST-ENS-SIM";
    std::uint8_t ensUsageLevel = 1;                   // HUMAN_USE
    std::optional<std::vector<std::uint8_t>> fwHash;  // 32 bytes; default derived from the versions
    bool failUntrustedApiCert = false;
    bool failWrongChallenge = false;
    bool failBadEnsSignature = false;
    bool failUndecryptableChallenge = false;  // a challenge no key can decrypt
};

}  // namespace kestsim

// Exported sample functions (ExportTest) for testing language bindings. They
// keep their own debug string and call counter and touch nothing else of the
// library; they do not create the application object. What they hand out
// (the debug string's snapshot, getShortData3's buffer) is kept per thread, as
// for the library's own text out, so a call on another thread never frees it.

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ExportLayer.h"
#include "kestlib.h"

namespace {
struct SampleState {
    std::mutex mutex;
    std::string debugString = "{unset}";
    int calls = 0;
    std::vector<short> buffer1, buffer2;
    std::map<std::thread::id, std::vector<short>> buffer3;  // one per calling thread
};
SampleState& sample() {
    static SampleState* s = new SampleState();
    return *s;
}

// The folder that holds libKestLib.so.
std::string libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) && info.dli_fname)
        return std::filesystem::path(info.dli_fname).parent_path().string();
    return ".";
}

std::size_t countCharacters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

short* fillTen(std::vector<short>& buffer) {
    buffer.resize(10);
    for (short i = 0; i < 10; ++i) buffer[static_cast<std::size_t>(i)] = i;
    return buffer.data();
}

// 32-bit wrapping sum. Not through the exported add(): a program's own add()
// would take its place.
int wrappingSum(int left, int right) {
    return static_cast<int>(static_cast<unsigned>(left) + static_cast<unsigned>(right));
}
}  // namespace

int add(int left, int right) {
    return wrappingSum(left, right);
}
int myadd(int left, int right) {
    return wrappingSum(left, right);
}
int initialize1(void) {
    return 22;
}

int initializeDll(int userType) {
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    if (userType == 2) {
        std::puts("Setting Path variable here!!");
        const std::string folder = libraryFolder();
        const char* path = std::getenv("PATH");
        const std::string newPath = std::string(path ? path : "") + ":" + folder;
        ::setenv("PATH", newPath.c_str(), 1);
        std::printf("PATH set as: %s\n", newPath.c_str());
        // The logging library the library runs on, already loaded with it.
        std::string loaded = "(not found)";
        if (void* handle = dlopen("libspdlog.so.1.10", RTLD_LAZY | RTLD_NOLOAD)) {
            link_map* map = nullptr;
            if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
                loaded = map->l_name;
            dlclose(handle);
        }
        s.debugString = "Loaded logging module: " + loaded;
        std::printf("%s\n", s.debugString.c_str());
    } else if (userType == 0) {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                if (info->dlpi_name && *info->dlpi_name)
                    std::printf("Loaded %s\n", info->dlpi_name);
                return 0;
            },
            nullptr);
    }
    return 22;
}

int getNextSampleTest(int sampleArraySize, short* samples) {
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    ++s.calls;
    s.debugString = "GetNextSampleTest called!!";
    std::puts(s.debugString.c_str());
    if (samples) {
        for (int i = 0; i < sampleArraySize; ++i) samples[i] = static_cast<short>(i);
    }
    return s.calls <= 40 ? 2 : 0;
}

const char* getLastDebugStringTest(void) {
    static KestLib::Export::TextOut snapshots;
    auto& s = sample();
    std::string text;
    {
        std::lock_guard lock(s.mutex);
        text = s.debugString;
    }
    return snapshots.store(text);
}

int processStringArg(const char* name, int) {
    const std::string text = name ? name : "";
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    s.debugString = text;
    if (text.rfind("name1", 0) == 0) {
        // Replace the last character (a whole UTF-8 sequence) by U+00AB.
        std::size_t last = text.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
        s.debugString = text.substr(0, last) + "\xC2\xAB";
    }
    return static_cast<int>(countCharacters(text));
}

int getShortData(short** bufarg) {
    if (!bufarg) return METHOD_EXECUTION_EXCEPTION;
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    *bufarg = fillTen(s.buffer1);
    return 1;
}

int getShortData2(short** bufarg) {
    if (!bufarg) return METHOD_EXECUTION_EXCEPTION;
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    *bufarg = fillTen(s.buffer2);
    return 1;
}

short* getShortData3(int size) {
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    auto& buffer = s.buffer3[std::this_thread::get_id()];
    buffer.assign(static_cast<std::size_t>(size > 0 ? size : 0) + 1, 0);  // never a null buffer
    for (int i = 0; i < size; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<short>(i);
    return buffer.data();
}

int getShortData4(int size, short* buffer) {
    auto& s = sample();
    std::lock_guard lock(s.mutex);
    s.debugString = "GetShortData4 called!!";
    if (buffer) {
        for (int i = 0; i < size; ++i) buffer[i] = static_cast<short>(i);
    }
    return -1;
}

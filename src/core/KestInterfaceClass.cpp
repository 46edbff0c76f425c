/*
 * Gives a hosting program one entry object and one view object, and forwards its calls to the
 * ServerApplication singleton. A callback set here is kept in current_ and also registered with
 * the application. Building the entry object builds the application too, so a construction failure
 * surfaces at the first InterfaceInstance call.
 */
#include "core/KestInterfaceClass.h"

#include <fmt/format.h>

#include "base/KestLogger.h"
#include "core/EngineeringService.h"
#include "core/ServerApplication.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("KestLib.KestInterfaceClass");
    return l;
}
std::string describe(const void* p) {
    return p ? fmt::format("{}", p) : "null";
}
}  // namespace

// The object is never deleted, so no destructor runs at exit. If the constructor throws, the
// static stays unset and the next call tries again.
KestInterfaceClass& KestInterfaceClass::InterfaceInstance() {
    static KestInterfaceClass* instance = new KestInterfaceClass();
    return *instance;
}

KestLib::TestInterfaceImpl& KestInterfaceClass::TestInterfaceInstance() {
    return ServerApplication::getInstance().engineering().testInterface();
}

KestInterfaceClass::KestInterfaceClass() : current_(&adapter_) {
    ServerApplication::getInstance();  // the host's entry object keeps the application object
}

// Writes both holders of the pointer, so change the callback only through here.
void KestInterfaceClass::setKestInterface(KestCallbackInterface* aCallback) {
    current_.store(aCallback);
    ServerApplication::getInstance().setKestInterfaceCallbackUser(aCallback);
}

void KestInterfaceClass::setCallback(KestCallbackInterface* aCallback) {
    log().info("setCallback called, aCallback = {}", describe(aCallback));
    setKestInterface(aCallback);
}

KestCallbackInterface* KestInterfaceClass::getCallback() {
    KestCallbackInterface* current = current_.load();
    log().info("setCallback called, aCallback = {}", describe(current));
    return current;
}

void KestInterfaceClass::startSession() {
    auto& app = ServerApplication::getInstance();
    app.setupIpcProducer();
    app.startSession();
}

void KestInterfaceClass::stopSession() {
    auto& app = ServerApplication::getInstance();
    app.closeIpcProducer();
    app.stopSession(5000);
}

ViewInterfaceClass& ViewInterfaceClass::Instance() {
    static ViewInterfaceClass* instance = new ViewInterfaceClass();
    return *instance;
}

}  // namespace ServerModel

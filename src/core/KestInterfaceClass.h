#pragma once
// The entry objects of a hosting program that links the library's classes:
// KestInterfaceClass holds the host's version callback, ViewInterfaceClass a
// do-nothing view adapter.

#include <atomic>

#include "base/ViewInterface.h"
#include "core/DefaultCallbackHandlers.h"

namespace KestLib {
class TestInterfaceImpl;
}

namespace ServerModel {

class KestInterfaceClass {
  public:
    static KestInterfaceClass& InterfaceInstance();
    // The engineering interface (register access, raw commands, trim tables, the
    // callback-socket test, trigger lines).
    static KestLib::TestInterfaceImpl& TestInterfaceInstance();

    KestCallbackInterface* getKestInterface() const { return current_.load(); }
    // Stores the callback and registers it with the application object.
    void setKestInterface(KestCallbackInterface* aCallback);
    void setCallback(KestCallbackInterface* aCallback);
    KestCallbackInterface* getCallback();
    // Session start without waiting, and stop, for a hosting program.
    void startSession();
    void stopSession();

  private:
    KestInterfaceClass();
    KestCallbackInterfaceAdapter adapter_;
    std::atomic<KestCallbackInterface*> current_;
};

class ViewInterfaceClass {
  public:
    static ViewInterfaceClass& Instance();
    ViewInterface& getViewInterface() { return adapter_; }

  private:
    DefaultViewInterfaceAdapter adapter_;
};

}  // namespace ServerModel

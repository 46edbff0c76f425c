#pragma once
// The entry objects of a hosting program that links the library's classes:
// KestInterfaceClass holds the host's version callback, ViewInterfaceClass a
// do-nothing view adapter.

#include <atomic>

#include "core/DefaultCallbackHandlers.h"
#include "base/ViewInterface.h"

namespace ServerModel {

class KestInterfaceClass {
  public:
    static KestInterfaceClass& InterfaceInstance();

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

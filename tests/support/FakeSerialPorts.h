#pragma once
// A scriptable stand-in for the host's serial ports (engineering/SerialPort.h):
// a fixed list of names; every line change, refusal and close is recorded in
// order, as "open NAME", "NAME DTR 1", "NAME RTS 0", "close NAME".

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engineering/SerialPort.h"

namespace kesttest {

class FakeSerialPorts final : public ServerModel::SerialPortService {
  public:
    explicit FakeSerialPorts(std::vector<std::string> names) : names_(std::move(names)) {}

    std::vector<std::string> portNames() const override { return names_; }
    std::unique_ptr<ServerModel::SerialPort> open(const std::string& name,
                                                  std::error_code& failure) override {
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
            failure = std::make_error_code(std::errc::no_such_file_or_directory);
            return nullptr;
        }
        record("open " + name);
        return std::make_unique<Port>(*this, name);
    }

    // Line changes of these names are refused with ENOTTY (a device without lines).
    void withoutModemLines(const std::string& name) {
        std::lock_guard lock(mutex_);
        noLines_.insert(name);
    }
    // Line changes of these names are refused with EIO (a driver failure).
    void failingLines(const std::string& name) {
        std::lock_guard lock(mutex_);
        failing_.insert(name);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    class Port final : public ServerModel::SerialPort {
      public:
        Port(FakeSerialPorts& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        std::error_code setDtr(bool on) override { return owner_.line(name_, "DTR", on, closed_); }
        std::error_code setRts(bool on) override { return owner_.line(name_, "RTS", on, closed_); }
        std::error_code close() override {
            if (closed_) return {};
            closed_ = true;
            owner_.record("close " + name_);
            return {};
        }
        const std::string& name() const override { return name_; }

      private:
        FakeSerialPorts& owner_;
        std::string name_;
        bool closed_ = false;
    };

    std::error_code line(const std::string& name, const char* line, bool on, bool closed) {
        if (closed) return std::make_error_code(std::errc::bad_file_descriptor);
        {
            std::lock_guard lock(mutex_);
            if (noLines_.count(name))
                return std::make_error_code(std::errc::inappropriate_io_control_operation);
            if (failing_.count(name)) return std::make_error_code(std::errc::io_error);
        }
        record(name + " " + line + (on ? " 1" : " 0"));
        return {};
    }
    void record(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }

    std::vector<std::string> names_;
    mutable std::mutex mutex_;
    std::set<std::string> noLines_, failing_;
    std::vector<std::string> events_;
};

}  // namespace kesttest

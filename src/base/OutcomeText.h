#pragma once
// OutcomeText: where an operation of the application reports, in words, how it
// ended, for the caller who asks afterwards (the export layer's last-debug
// string). Operations set it, append to it or leave it alone; the texts are
// part of the C API's documented behaviour.
//
// Contract: may be called from any thread; each call is atomic (a reader never
// sees half a text). Implementations must not call back into the application.

#include <string>
#include <string_view>

namespace KestLib {

class OutcomeText {
  public:
    virtual ~OutcomeText() = default;
    virtual void set(std::string text) = 0;
    virtual void append(std::string_view text) = 0;
    virtual std::string get() const = 0;
};

// An OutcomeText that keeps nothing, for callers that do not report texts.
class NoOutcomeText final : public OutcomeText {
  public:
    void set(std::string) override {}
    void append(std::string_view) override {}
    std::string get() const override { return {}; }
};

}  // namespace KestLib

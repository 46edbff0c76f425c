#pragma once
// TextSink: where the sense queue writes its recording lines (the sense data
// file of a recording). Called on the link's receive thread, one line at a
// time; must not block for long (a buffered file).

#include <string_view>

namespace ServerModel {

class TextSink {
  public:
    virtual ~TextSink() = default;
    virtual void write(std::string_view text) = 0;
};

}  // namespace ServerModel

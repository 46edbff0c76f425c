/*
 * Builds a JSON text through chained calls, each of which returns the writer; text() gives what
 * has been written so far.
 */
#pragma once
// A small writer of one-line JSON texts for the control interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestsim {

class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);
    JsonWriter& value(std::string_view v);
    // Without this overload a string literal would go to value(bool), because pointer to bool is a
    // standard conversion and wins over the one to string_view.
    JsonWriter& value(const char* v) { return value(std::string_view(v)); }
    JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
    JsonWriter& value(bool v);
    JsonWriter& value(std::int64_t v);
    JsonWriter& value(std::uint64_t v);
    // A plain int converts equally well to bool and both 64-bit types, so the call would be
    // ambiguous without this.
    JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
    JsonWriter& value(unsigned v) { return value(static_cast<std::uint64_t>(v)); }
    JsonWriter& null();
    template <class T>
    JsonWriter& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    const std::string& text() const { return out_; }

  private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

}  // namespace kestsim

#pragma once
// EventSidecar: the JSON Lines file beside a recording ("run.edf.events.jsonl",
// docs/recording-files.md): the header information, a copy of the
// configuration file, every event with its full parameters, the file changes
// and the closing summary. Each line goes to the file with one write(2) as it
// happens, so a killed recording keeps every line written before.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ServerModel {

// One JSON object, built field by field.
class JsonLine {
  public:
    JsonLine& add(std::string_view key, std::string_view text);
    JsonLine& add(std::string_view key, const char* text) {
        return add(key, std::string_view(text));
    }
    JsonLine& add(std::string_view key, const std::string& text) {
        return add(key, std::string_view(text));
    }
    JsonLine& add(std::string_view key, std::int64_t number);
    JsonLine& add(std::string_view key, int number) { return add(key, std::int64_t{number}); }
    JsonLine& add(std::string_view key, std::uint64_t number);
    JsonLine& add(std::string_view key, double number);
    JsonLine& add(std::string_view key, bool value);
    // `json` is inserted as it is (an object or an array built elsewhere).
    JsonLine& raw(std::string_view key, std::string_view json);
    std::string str() const { return text_ + "}"; }

    static std::string quoted(std::string_view text);

  private:
    void key(std::string_view k);
    std::string text_ = "{";
};

std::string base64(std::span<const std::uint8_t> bytes);

class EventSidecar {
  public:
    EventSidecar() = default;
    ~EventSidecar();
    EventSidecar(const EventSidecar&) = delete;
    EventSidecar& operator=(const EventSidecar&) = delete;

    // Creates the file owner-only (0600); with `overwrite` an existing file is
    // emptied (and made owner-only), else it must not exist. "" or why not.
    std::string create(const std::string& path, bool overwrite);
    // One line; after a failure nothing more is written (problem() says why).
    void write(const JsonLine& line);
    const std::string& problem() const { return problem_; }
    const std::string& path() const { return path_; }
    void close();

  private:
    int fd_ = -1;
    std::string path_;
    std::string problem_;
};

}  // namespace ServerModel

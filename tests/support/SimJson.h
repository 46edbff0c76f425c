/*
 * Turns one JSON text into a tree of values by recursive descent, then lets callers read it
 * through accessors that check the type. parse() starts parseValue(), which calls itself for
 * object keys, member values and array elements. One position is passed by reference through all
 * levels, and each level leaves it just past the text it used. Malformed text and reads of the
 * wrong type end in exceptions, so a caller never gets a half-built tree.
 */
#pragma once
// A small JSON reader for the emulator's control replies (one line each).
// Header-only, no dependencies, so any test suite can use it.

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kesttest {

class Json {
  public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    static Json parse(std::string_view text) {
        std::size_t pos = 0;
        Json v = parseValue(text, pos);
        skipSpace(text, pos);
        // The text must hold exactly one value: "{} x" throws here, while "{}" followed by a line
        // break passes.
        if (pos != text.size()) throw std::runtime_error("trailing characters in JSON");
        return v;
    }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool asBool() const { return expect(Type::Bool).bool_; }
    // Numbers are stored as double, so a fraction is cut towards zero (2.9 gives 2) and integers
    // beyond 2^53 can lose their last digits.
    std::int64_t asInt() const { return static_cast<std::int64_t>(expect(Type::Number).number_); }
    double asDouble() const { return expect(Type::Number).number_; }
    const std::string& asString() const { return expect(Type::String).string_; }
    const std::vector<Json>& items() const { return expect(Type::Array).array_; }
    const std::map<std::string, Json>& members() const { return expect(Type::Object).object_; }
    // Anything but an array goes through members(), so asking a string or number for its size
    // throws instead of giving 0.
    std::size_t size() const { return type_ == Type::Array ? array_.size() : members().size(); }
    // Gives false for a non-object instead of throwing, so it can test for an optional member
    // before operator[].
    bool contains(const std::string& key) const {
        return type_ == Type::Object && object_.count(key) > 0;
    }
    // Throws on a missing key, where the map's own operator[] would insert one. The reference
    // points into this tree and must not outlive it.
    const Json& operator[](const std::string& key) const {
        const auto& m = members();
        const auto it = m.find(key);
        if (it == m.end()) throw std::runtime_error("no JSON member '" + key + "'");
        return it->second;
    }
    // An index past the end throws std::out_of_range, not the std::runtime_error used for a wrong
    // type.
    const Json& operator[](std::size_t index) const { return items().at(index); }

  private:
    const Json& expect(Type t) const {
        if (type_ != t) throw std::runtime_error("unexpected JSON type");
        return *this;
    }
    static void skipSpace(std::string_view s, std::size_t& p) {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
    }
    static Json parseValue(std::string_view s, std::size_t& p) {
        skipSpace(s, p);
        if (p >= s.size()) throw std::runtime_error("unexpected end of JSON");
        Json v;
        const char c = s[p];
        if (c == '{') {
            v.type_ = Type::Object;
            ++p;
            skipSpace(s, p);
            // The empty object is handled before the loop, which demands a key on each pass. The
            // comma expression steps over the brace, then returns v.
            if (p < s.size() && s[p] == '}') return ++p, v;
            while (true) {
                skipSpace(s, p);
                // The key is read as a value of any type and checked afterwards, so {1:2} parses
                // the 1 and is then refused.
                Json key = parseValue(s, p);
                skipSpace(s, p);
                if (key.type_ != Type::String || p >= s.size() || s[p] != ':')
                    throw std::runtime_error("bad JSON object");
                ++p;
                // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
                v.object_[key.string_] = parseValue(s, p);
                skipSpace(s, p);
                if (p < s.size() && s[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < s.size() && s[p] == '}') {
                    ++p;
                    return v;
                }
                throw std::runtime_error("bad JSON object");
            }
        }
        if (c == '[') {
            v.type_ = Type::Array;
            ++p;
            skipSpace(s, p);
            if (p < s.size() && s[p] == ']') return ++p, v;
            while (true) {
                // A comma must be followed by another value: in [1,] this call meets the closing
                // bracket and throws.
                v.array_.push_back(parseValue(s, p));
                skipSpace(s, p);
                if (p < s.size() && s[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < s.size() && s[p] == ']') {
                    ++p;
                    return v;
                }
                throw std::runtime_error("bad JSON array");
            }
        }
        if (c == '"') {
            v.type_ = Type::String;
            ++p;
            while (p < s.size() && s[p] != '"') {
                // Taking the character after a backslash here keeps an escaped quote from ending
                // the string.
                if (s[p] == '\\' && p + 1 < s.size()) {
                    const char e = s[++p];
                    if (e == 'n')
                        v.string_ += '\n';
                    else if (e == 't')
                        v.string_ += '\t';
                    else if (e == 'r')
                        v.string_ += '\r';
                    else if (e == 'u' && p + 4 < s.size()) {
                        v.string_ += static_cast<char>(
                            std::stoi(std::string(s.substr(p + 1, 4)), nullptr, 16));
                        // Moves from the u to the last of its four digits; the shared step below
                        // then leaves the escape.
                        p += 4;
                    } else
                        v.string_ += e;
                    ++p;
                } else {
                    v.string_ += s[p++];
                }
            }
            // The loop stops at a closing quote or at the end of the text; only the quote is
            // acceptable.
            if (p >= s.size()) throw std::runtime_error("unterminated JSON string");
            ++p;
            return v;
        }
        // substr() shortens itself near the end of the text, so a cut-off word such as "tr" just
        // fails to match.
        if (s.substr(p, 4) == "true") return p += 4, v.type_ = Type::Bool, v.bool_ = true, v;
        if (s.substr(p, 5) == "false") return p += 5, v.type_ = Type::Bool, v.bool_ = false, v;
        if (s.substr(p, 4) == "null") return p += 4, v;
        const std::size_t start = p;
        // Only collects characters that can occur in a number and leaves the conversion to
        // std::stod: "-1.5e2," stops at the comma and gives -150.
        while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '-' ||
                                s[p] == '+' || s[p] == '.' || s[p] == 'e' || s[p] == 'E')) {
            ++p;
        }
        if (start == p) throw std::runtime_error("bad JSON value");
        v.type_ = Type::Number;
        v.number_ = std::stod(std::string(s.substr(start, p - start)));
        return v;
    }

    // Tells which of the fields below holds the value. Null is the default, so the null branch of
    // parseValue() sets nothing.
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> array_;
    std::map<std::string, Json> object_;
};

}  // namespace kesttest

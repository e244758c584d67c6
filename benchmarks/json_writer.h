// Minimal JSON emitter for the benchmark results (objects, arrays, scalars).
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::bench {

// Writes JSON text into a string; the caller opens and closes every object
// and array in order. Keys and strings are escaped; non-finite numbers become null.
class JsonWriter {
public:
    void begin_object(const char* key = nullptr) { open(key, '{'); }
    void end_object() { close('}'); }
    void begin_array(const char* key = nullptr) { open(key, '['); }
    void end_array() { close(']'); }

    void value(const char* key, const std::string& s) { prefix(key); quote(s); }
    void value(const char* key, const char* s) { value(key, std::string(s)); }
    void value(const char* key, bool b) { prefix(key); out_ << (b ? "true" : "false"); }
    void value(const char* key, int v) { prefix(key); out_ << v; }
    void value(const char* key, long long v) { prefix(key); out_ << v; }
    void value(const char* key, double v) {
        prefix(key);
        if (!std::isfinite(v)) {
            out_ << "null";
            return;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out_ << buf;
    }
    void array(const char* key, const std::vector<double>& v) {
        begin_array(key);
        for (double x : v) value(nullptr, x);
        end_array();
    }

    // Inserts already formatted JSON text as the next value.
    void raw(const char* key, const std::string& json) {
        prefix(key);
        out_ << json;
    }

    std::string str() const { return out_.str(); }

private:
    void prefix(const char* key) {
        if (!first_.empty()) {
            if (!first_.back()) out_ << ',';
            first_.back() = false;
        }
        if (key) {
            quote(key);
            out_ << ':';
        }
    }
    void open(const char* key, char bracket) {
        prefix(key);
        out_ << bracket;
        first_.push_back(true);
    }
    void close(char bracket) {
        first_.pop_back();
        out_ << bracket;
    }
    void quote(const std::string& s) {
        out_ << '"';
        for (unsigned char ch : s) {
            if (ch == '"' || ch == '\\') {
                out_ << '\\' << ch;
            } else if (ch < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out_ << buf;
            } else {
                out_ << ch;
            }
        }
        out_ << '"';
    }

    std::ostringstream out_;
    std::vector<bool> first_;
};

}  // namespace tarvo::bench
